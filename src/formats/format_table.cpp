/*
 * Defines the fixed extension table, which maps each accepted extension to a format id, MIME type
 * and family, along with the display names for families and detection methods and a
 * case-insensitive lookup over the table. Rows come from two constexpr helpers: one for an alias
 * that names another id, and one for a row whose alias is its own id. format_for_extension walks
 * the table in order and returns a copy of the first matching row. The row's string_views point at
 * literals, so the result stays valid for the whole run. Rows that share an id must repeat the
 * same MIME type and family.
 */
#include "formats/formats.h"

namespace vantorix::formats {
namespace {

using F = FormatFamily;

// Builds a row for an alias that stands for another format id. For example, row("jpeg", "jpg",
// "image/jpeg", F::Image) lets the extension "jpeg" resolve to id "jpg". The alias must differ
// from every other alias, and the target id needs a row of its own whose alias equals it;
// otherwise a lookup of the id itself finds nothing.
constexpr FormatRow row(std::string_view alias, std::string_view format, std::string_view mime,
                        FormatFamily family) {
  return FormatRow{alias, format, mime, family};
}
// A row whose alias is the format id itself.
constexpr FormatRow row(std::string_view id, std::string_view mime, FormatFamily family) {
  // Alias and format share one view, so looking up the id returns this row and reports the id
  // unchanged.
  return FormatRow{id, id, mime, family};
}

}  // namespace

// The number of initialisers must equal FORMAT_TABLE_SIZE. More fail to compile; fewer leave
// trailing rows with empty views and family Other, which the shape test rejects. Order matters to
// the tests that pin indices. Family comes from each row, not from its section, so pdf sits among
// the vector rows yet is a Document. A row repeating an id, such as "m4v" for "mp4", must copy
// that id's MIME type and family.
const std::array<FormatRow, FORMAT_TABLE_SIZE> FORMAT_TABLE{{
    // Images
    row("png", "image/png", F::Image),
    row("jpg", "image/jpeg", F::Image),
    row("jpeg", "jpg", "image/jpeg", F::Image),
    row("gif", "image/gif", F::Image),
    row("webp", "image/webp", F::Image),
    row("bmp", "image/bmp", F::Image),
    row("tif", "tiff", "image/tiff", F::Image),
    row("tiff", "image/tiff", F::Image),
    row("heic", "image/heic", F::Image),
    row("heif", "image/heif", F::Image),
    row("avif", "image/avif", F::Image),
    row("jxl", "image/jxl", F::Image),
    row("icns", "image/icns", F::Image),
    row("ico", "image/vnd.microsoft.icon", F::Image),
    row("psd", "image/vnd.adobe.photoshop", F::Image),
    row("jp2", "image/jp2", F::Image),
    row("j2k", "jp2", "image/jp2", F::Image),
    row("jpf", "jp2", "image/jp2", F::Image),
    row("pbm", "image/x-portable-bitmap", F::Image),
    row("pgm", "image/x-portable-graymap", F::Image),
    row("ppm", "image/x-portable-pixmap", F::Image),
    row("pnm", "ppm", "image/x-portable-pixmap", F::Image),
    row("pam", "image/x-portable-arbitrarymap", F::Image),
    row("tga", "image/x-tga", F::Image),
    row("targa", "tga", "image/x-tga", F::Image),
    row("pcx", "image/x-pcx", F::Image),
    row("sgi", "image/x-sgi", F::Image),
    row("rgb", "sgi", "image/x-sgi", F::Image),
    row("dds", "image/vnd.ms-dds", F::Image),
    row("exr", "image/x-exr", F::Image),
    row("hdr", "image/vnd.radiance", F::Image),
    row("fits", "image/fits", F::Image),
    row("fit", "fits", "image/fits", F::Image),
    row("dpx", "image/x-dpx", F::Image),
    row("pfm", "image/x-pfm", F::Image),
    row("xpm", "image/x-xpixmap", F::Image),
    row("xbm", "image/x-xbitmap", F::Image),
    row("qoi", "image/qoi", F::Image),
    row("ras", "image/x-cmu-raster", F::Image),
    row("sun", "ras", "image/x-cmu-raster", F::Image),
    row("wbmp", "image/vnd.wap.wbmp", F::Image),
    row("pict", "image/x-pict", F::Image),
    row("pct", "pict", "image/x-pict", F::Image),
    row("palm", "image/palm", F::Image),
    row("mng", "video/x-mng", F::Image),
    row("dcm", "application/dicom", F::Image),
    row("dicom", "dcm", "application/dicom", F::Image),
    row("cr2", "image/x-canon-cr2", F::Image),
    row("cr3", "image/x-canon-cr3", F::Image),
    row("nef", "image/x-nikon-nef", F::Image),
    row("arw", "image/x-sony-arw", F::Image),
    row("dng", "image/x-adobe-dng", F::Image),
    row("raf", "image/x-fuji-raf", F::Image),
    row("orf", "image/x-olympus-orf", F::Image),
    row("rw2", "image/x-panasonic-rw2", F::Image),
    row("nrw", "image/x-nikon-nrw", F::Image),
    row("sr2", "image/x-sony-sr2", F::Image),
    row("srf", "image/x-sony-srf", F::Image),
    row("pef", "image/x-pentax-pef", F::Image),
    row("srw", "image/x-samsung-srw", F::Image),
    row("3fr", "image/x-hasselblad-3fr", F::Image),
    row("dcr", "image/x-kodak-dcr", F::Image),
    row("kdc", "image/x-kodak-kdc", F::Image),
    row("mef", "image/x-mamiya-mef", F::Image),
    row("mos", "image/x-leaf-mos", F::Image),
    row("erf", "image/x-epson-erf", F::Image),
    row("rwl", "image/x-leica-rwl", F::Image),
    row("crw", "image/x-canon-crw", F::Image),
    row("x3f", "image/x-sigma-x3f", F::Image),
    // Vector, PDF, vector
    row("svg", "image/svg+xml", F::Vector),
    row("pdf", "application/pdf", F::Document),
    row("ps", "application/postscript", F::Vector),
    row("eps", "application/postscript", F::Vector),
    row("ai", "application/illustrator", F::Vector),
    row("cdr", "application/vnd.corel-draw", F::Vector),
    row("wmf", "image/wmf", F::Vector),
    row("emf", "image/emf", F::Vector),
    // Documents
    row("rtf", "application/rtf", F::Document),
    row("md", "text/markdown", F::Document),
    row("markdown", "md", "text/markdown", F::Document),
    row("html", "text/html", F::Document),
    row("htm", "html", "text/html", F::Document),
    row("txt", "text/plain", F::Document),
    row("text", "txt", "text/plain", F::Document),
    row("csv", "text/csv", F::Document),
    row("tsv", "text/tab-separated-values", F::Document),
    row("tex", "application/x-tex", F::Document),
    row("rst", "text/x-rst", F::Document),
    row("djvu", "image/vnd.djvu", F::Document),
    row("djv", "djvu", "image/vnd.djvu", F::Document),
    row("doc", "application/msword", F::Document),
    row("xls", "application/vnd.ms-excel", F::Document),
    row("ppt", "application/vnd.ms-powerpoint", F::Document),
    row("odt", "application/vnd.oasis.opendocument.text", F::Document),
    row("ods", "application/vnd.oasis.opendocument.spreadsheet", F::Document),
    row("odp", "application/vnd.oasis.opendocument.presentation", F::Document),
    // Media
    row("mp4", "video/mp4", F::Media),
    row("m4v", "mp4", "video/mp4", F::Media),
    row("mov", "video/quicktime", F::Media),
    row("m4a", "audio/mp4", F::Media),
    row("m4b", "audio/mp4", F::Media),
    row("mkv", "video/x-matroska", F::Media),
    row("webm", "video/webm", F::Media),
    row("avi", "video/x-msvideo", F::Media),
    row("wav", "audio/wav", F::Media),
    row("mp3", "audio/mpeg", F::Media),
    row("flac", "audio/flac", F::Media),
    row("ogg", "audio/ogg", F::Media),
    row("oga", "ogg", "audio/ogg", F::Media),
    row("ogv", "video/ogg", F::Media),
    row("opus", "audio/opus", F::Media),
    row("aac", "audio/aac", F::Media),
    row("aiff", "audio/aiff", F::Media),
    row("aif", "aiff", "audio/aiff", F::Media),
    row("ac3", "audio/ac3", F::Media),
    row("amr", "audio/amr", F::Media),
    row("caf", "audio/x-caf", F::Media),
    row("au", "audio/basic", F::Media),
    row("snd", "au", "audio/basic", F::Media),
    row("wmv", "video/x-ms-wmv", F::Media),
    row("wma", "audio/x-ms-wma", F::Media),
    row("flv", "video/x-flv", F::Media),
    row("mpg", "video/mpeg", F::Media),
    row("mpeg", "mpg", "video/mpeg", F::Media),
    row("ts", "video/mp2t", F::Media),
    row("m2ts", "video/mp2t", F::Media),
    row("mts", "video/mp2t", F::Media),
    row("nut", "video/x-nut", F::Media),
    row("y4m", "video/x-yuv4mpeg2", F::Media),
    row("vob", "video/mpeg", F::Media),
    row("3gp", "video/3gpp", F::Media),
    row("3g2", "3gp", "video/3gpp", F::Media),
    row("mxf", "application/mxf", F::Media),
    row("w64", "audio/x-w64", F::Media),
    row("voc", "audio/x-voc", F::Media),
    row("tta", "audio/x-tta", F::Media),
    row("wv", "audio/x-wavpack", F::Media),
    row("srt", "application/x-subrip", F::Media),
    row("vtt", "text/vtt", F::Media),
    row("ass", "text/x-ssa", F::Media),
    row("ssa", "ass", "text/x-ssa", F::Media),
    row("sub", "text/x-microdvd", F::Media),
    // Archives
    row("zip", "application/zip", F::Archive),
    row("rar", "application/vnd.rar", F::Archive),
    row("7z", "application/x-7z-compressed", F::Archive),
    row("gz", "application/gzip", F::Archive),
    row("tgz", "gz", "application/gzip", F::Archive),
    row("bz2", "application/x-bzip2", F::Archive),
    row("xz", "application/x-xz", F::Archive),
    row("zst", "application/zstd", F::Archive),
    row("zstd", "zst", "application/zstd", F::Archive),
    row("tar", "application/x-tar", F::Archive),
    row("lz4", "application/x-lz4", F::Archive),
    row("cab", "application/vnd.ms-cab-compressed", F::Archive),
    row("lzh", "application/x-lzh-compressed", F::Archive),
    row("lha", "lzh", "application/x-lzh-compressed", F::Archive),
    row("xar", "application/x-xar", F::Archive),
    row("pkg", "xar", "application/x-xar", F::Archive),
    row("cpio", "application/x-cpio", F::Archive),
    row("warc", "application/warc", F::Archive),
    row("arj", "application/x-arj", F::Archive),
    // Office Open XML
    row("docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        F::Document),
    row("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", F::Document),
    row("pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
        F::Document),
    // E-books
    row("epub", "application/epub+zip", F::Ebook),
    row("mobi", "application/x-mobipocket-ebook", F::Ebook),
    row("azw", "application/vnd.amazon.ebook", F::Ebook),
    row("azw3", "application/x-mobi8-ebook", F::Ebook),
    row("kfx", "azw3", "application/x-mobi8-ebook", F::Ebook),
    row("fb2", "application/x-fictionbook+xml", F::Ebook),
    row("lit", "application/x-ms-reader", F::Ebook),
    row("pdb", "application/vnd.palm", F::Ebook),
    row("htmlz", "application/epub+zip", F::Ebook),
    row("cbz", "application/vnd.comicbook+zip", F::Ebook),
    row("cbr", "application/vnd.comicbook-rar", F::Ebook),
    row("cbc", "application/x-cbc", F::Ebook),
}};

std::string_view display_text(FormatFamily family) {
  switch (family) {
    case FormatFamily::Image: return "Image";
    case FormatFamily::Document: return "Document";
    case FormatFamily::Media: return "Media";
    case FormatFamily::Ebook: return "Ebook";
    case FormatFamily::Vector: return "Vector";
    case FormatFamily::Archive: return "Archive";
    case FormatFamily::Other: return "Other";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte, so such a
  // value displays as "Other".
  return "Other";
}

std::string_view display_text(DetectMethod method) {
  // Only Magic is tested for, so any other value, including one outside the enumerators, reads as
  // "Extension".
  return method == DetectMethod::Magic ? "Magic" : "Extension";
}

// Works on a view and returns a copy of the matched row, so the caller's text is never kept. The
// search is a linear scan over all 176 rows with no index.
std::optional<FormatRow> format_for_extension(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // Checked after stripping, so input made only of dots returns nothing. No row has an empty
  // alias, so a scan would miss anyway.
  if (extension.empty()) return std::nullopt;
  // Compares against alias, not format, so an id matches only through its own row. For example,
  // "TIF" compares equal to alias "tif", whose row carries format "tiff".
  for (const FormatRow& r : FORMAT_TABLE) {
    // The first match wins, and since aliases are unique at most one row can match. Only ASCII
    // letters are folded, so "JP\xC3\x89G" never matches "jpeg".
    if (base::equal_ignoring_ascii_case(extension, r.alias)) return r;
  }
  // No alias matched, as with "xyz" or "ole"; "ole" is an id that detection can report but that
  // has no row.
  return std::nullopt;
}

}  // namespace vantorix::formats
