#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "formats/formats.h"

namespace vantorix::formats {
namespace {

using namespace std::string_view_literals;

// Detection's own notion of white space; VT (0B) is deliberately not part of it.
constexpr bool is_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

constexpr std::string_view BOM = "\xEF\xBB\xBF"sv;

// Signatures are a few bytes long; comparing inline beats a call to memcmp per test.
bool has_at(std::string_view bytes, std::size_t offset, std::string_view text) {
  if (offset > bytes.size() || bytes.size() - offset < text.size()) return false;
  const char* p = bytes.data() + offset;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (p[i] != text[i]) return false;
  }
  return true;
}

bool contains(std::string_view bytes, std::string_view text) {
  return ::memmem(bytes.data(), bytes.size(), text.data(), text.size()) != nullptr;
}

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with(BOM)) bytes.remove_prefix(BOM.size());
  return bytes;
}

std::string_view skip_space(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && is_space(bytes[i])) ++i;
  return bytes.substr(i);
}

std::string_view skip_bom_and_space(std::string_view bytes) {
  return skip_space(without_bom(bytes));
}

std::optional<std::string_view> sniff_ftyp_brand(std::string_view brand) {
  struct BrandFormat {
    std::string_view brand;
    std::string_view format;
  };
  static constexpr BrandFormat kBrands[] = {
      {"3g2a", "3gp"}, {"3gg6", "3gp"}, {"3gp4", "3gp"}, {"3gp5", "3gp"}, {"3gp6", "3gp"},
      {"M4A ", "m4a"}, {"M4B ", "m4b"}, {"M4V ", "mp4"}, {"avc1", "mp4"}, {"dash", "mp4"},
      {"iso2", "mp4"}, {"isom", "mp4"}, {"mp41", "mp4"}, {"mp42", "mp4"}, {"avif", "avif"},
      {"avis", "avif"}, {"crx ", "cr3"}, {"hevc", "heic"}, {"hevx", "heic"}, {"heic", "heic"},
      {"heim", "heic"}, {"heis", "heic"}, {"heix", "heic"}, {"mif1", "heif"}, {"msf1", "heif"},
      {"qt  ", "mov"},
  };
  for (const auto& entry : kBrands) {
    if (entry.brand == brand) return entry.format;
  }
  return std::nullopt;
}

// What follows the items that may stand before an XML document's root: white space,
// processing instructions (the XML declaration among them) and comments. Empty when one of
// them runs past `text`.
std::string_view skip_xml_prolog(std::string_view text) {
  for (;;) {
    text = skip_space(text);
    std::string_view open;
    std::string_view close;
    if (text.starts_with("<?")) {
      open = "<?";
      close = "?>";
    } else if (text.starts_with("<!--")) {
      open = "<!--";
      close = "-->";
    } else {
      return text;
    }
    const std::size_t end = text.find(close, open.size());
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + close.size());
  }
}

// An XML document of the given root, read from the first KiB: past the prolog, the document
// type names the root or the root element opens there. An XHTML page with an inline icon holds
// "<svg" early too, under a root of its own.
bool looks_like_xml_root(std::string_view bytes, std::string_view root_tag,
                         std::string_view doctype) {
  const std::string_view window = bytes.substr(0, 1024);
  const std::string_view rest = skip_xml_prolog(without_bom(window));
  // The cheap test first: most files fail it, and the search is the costly part.
  return (rest.starts_with(root_tag) || rest.starts_with(doctype)) && contains(window, root_tag);
}

bool looks_like_svg(std::string_view bytes) {
  return looks_like_xml_root(bytes, "<svg", "<!DOCTYPE svg");
}

bool looks_like_fictionbook(std::string_view bytes) {
  return bytes.size() >= 12 &&
         looks_like_xml_root(bytes, "<FictionBook", "<!DOCTYPE FictionBook");
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool looks_like_html(std::string_view bytes) {
  const std::string_view rest = skip_xml_prolog(without_bom(bytes.substr(0, 512)));
  return starts_with_ignoring_ascii_case(rest, "<!doctype html") ||
         starts_with_ignoring_ascii_case(rest, "<html");
}

std::string_view sniff_ogg(std::string_view bytes) {
  if (contains(bytes, "OpusHead")) return "opus";
  if (contains(bytes, "theora")) return "ogv";
  return "ogg";
}

// True when `marker` occurs in `bytes`. The search goes from one `anchor` (a byte of the
// marker that is rare in a ZIP's head) to the next, which memchr finds many times faster
// than a search for the marker's first letter among the letters of names and text.
bool contains_anchored(std::string_view bytes, std::string_view marker, char anchor) {
  const std::size_t offset = marker.find(anchor);
  for (std::size_t at = bytes.find(anchor, offset); at != std::string_view::npos;
       at = bytes.find(anchor, at + 1)) {
    if (has_at(bytes, at - offset, marker)) return true;
  }
  return false;
}

// Which document a ZIP holds, by the first marker in this order that occurs anywhere in
// the head; otherwise a plain zip.
std::string_view sniff_zip_container(std::string_view bytes) {
  struct Marker {
    std::string_view text;
    char anchor;
    std::string_view format;
  };
  static constexpr Marker kMarkers[] = {
      {"word/", '/', "docx"},
      {"xl/", '/', "xlsx"},
      {"ppt/", '/', "pptx"},
      {"epub+zip", '+', "epub"},
      {"opendocument.text", '.', "odt"},
      {"opendocument.spreadsheet", '.', "ods"},
      {"opendocument.presentation", '.', "odp"},
  };
  for (const Marker& marker : kMarkers) {
    if (contains_anchored(bytes, marker.text, marker.anchor)) return marker.format;
  }
  return "zip";
}

// The content cascade. Order matters: earlier tests shadow later ones (PDF before the bytes,
// the JPEG signature before the bare MPEG audio sync words).
std::optional<std::string_view> sniff_magic(std::string_view b) {
  const std::size_t n = b.size();
  if (n < 4) return std::nullopt;
  auto at = [&](std::size_t offset, std::string_view text) { return has_at(b, offset, text); };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };

  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return "png";
  if (at(0, "\xFF\xD8\xFF"sv)) return "jpg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "BM")) return "bmp";
  if (b[0] == 'P' && is_space(b[2])) {
    switch (b[1]) {
      case '1': case '4': return "pbm";
      case '2': case '5': return "pgm";
      case '3': case '6': return "ppm";
      case '7': return "pam";
      case 'F': case 'f': return "pfm";
      default: break;
    }
  }
  if (at(0, "qoif")) return "qoi";
  if (at(0, "\x76\x2F\x31\x01"sv)) return "exr";
  if (at(0, "DDS ")) return "dds";
  if (at(0, "#?")) return "hdr";
  if (at(0, "SIMPLE")) return "fits";
  if (at(0, "SDPX") || at(0, "XPDS")) return "dpx";
  if (at(0, "\x59\xA6\x6A\x95"sv)) return "ras";
  if (at(0, "\x01\xDA"sv)) return "sgi";
  if (at(0, "\x8AMNG\r\n\x1A\n"sv)) return "mng";
  if (at(0, "/* XPM */")) return "xpm";
  if (at(0, "#define")) return "xbm";
  if (byte(0) == 0x0A && byte(1) <= 0x05 && byte(2) <= 0x01) return "pcx";
  if (at(128, "DICM")) return "dcm";
  if (at(0, "FUJIFILMCCD-RAW")) return "raf";
  if (at(0, "IIRO") || at(0, "IIRS") || at(0, "MMOR")) return "orf";
  if (at(0, "IIU\0"sv)) return "rw2";
  if (at(0, "FOVb")) return "x3f";
  if ((at(0, "II") || at(0, "MM")) && at(6, "HEAPCCDR")) return "crw";
  if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return at(8, "CR") ? "cr2" : "tiff";
  if (at(0, "\0\0\0\x0CjP  \r\n\x87\n"sv)) return "jp2";
  if (at(0, "icns")) return "icns";
  if (at(0, "\0\0\x01\0"sv)) return "ico";
  if (at(0, "8BPS")) return "psd";
  if (at(0, "\xFF\x0A"sv) || at(0, "\0\0\0\x0CJXL "sv)) return "jxl";
  if (n >= 12 && at(0, "RIFF")) {
    if (at(8, "AVI ")) return "avi";
    if (at(8, "WAVE")) return "wav";
    if (at(8, "WEBP")) return "webp";
    if (at(8, "CDR")) return "cdr";
  }
  if (n >= 12 && at(4, "ftyp")) {
    if (auto format = sniff_ftyp_brand(b.substr(8, 4))) return format;
  }
  if (at(0, "%PDF")) return "pdf";
  if (at(0, "\xC5\xD0\xD3\xC6"sv)) return "eps";
  if (at(0, "%!PS")) return contains(b.substr(0, 64), "EPSF") ? "eps" : "ps";
  if (looks_like_svg(b)) return "svg";
  if (looks_like_fictionbook(b)) return "fb2";
  if (at(60, "BOOKMOBI")) return "mobi";
  if (at(0, "\xD7\xCD\xC6\x9A"sv) || at(0, "\x01\0\x09\0"sv)) return "wmf";
  if (at(0, "\x01\0\0\0"sv) && at(40, " EMF")) return "emf";
  if (at(0, "{\\rtf")) return "rtf";
  if (at(0, "AT&TFORM")) return "djvu";
  if (at(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return "ole";
  if (looks_like_html(b)) return "html";
  if (at(0, "\x1A\x45\xDF\xA3"sv)) return contains(b, "webm") ? "webm" : "mkv";
  if (at(0, "OggS")) return sniff_ogg(b);
  if (at(0, "fLaC")) return "flac";
  if (at(0, "Creative Voice File")) return "voc";
  if (at(0, "TTA1")) return "tta";
  if (at(0, "wvpk")) return "wv";
  if (at(0, "YUV4MPEG2")) return "y4m";
  if (at(0, "ID3") || at(0, "\xFF\xFB"sv) || at(0, "\xFF\xF3"sv) || at(0, "\xFF\xF2"sv)) {
    return "mp3";
  }
  if (at(0, "FORM") && at(8, "AIF") && (at(11, "F") || at(11, "C"))) return "aiff";
  if (at(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv)) return "wmv";
  if (at(0, "FLV")) return "flv";
  if (at(0, "caff")) return "caf";
  if (at(0, ".snd")) return "au";
  if (at(0, "#!AMR")) return "amr";
  if (at(0, "\x06\x0E\x2B\x34\x02\x05\x01\x01"sv)) return "mxf";
  if (at(0, "\0\0\x01\xBA"sv)) return "mpg";
  if (at(0, "G") && at(188, "G")) return "ts";
  if (at(0, "\x0B\x77"sv)) return "ac3";
  {
    const std::string_view text = skip_bom_and_space(b);
    if (text.starts_with("WEBVTT")) return "vtt";
    if (text.starts_with("[Script Info]")) return "ass";
  }
  if (at(0, "PK\x03\x04"sv) || at(0, "PK\x05\x06"sv)) return sniff_zip_container(b);
  if (at(0, "Rar!\x1A\x07"sv)) return "rar";
  if (at(0, "7z\xBC\xAF\x27\x1C"sv)) return "7z";
  if (at(0, "\x1F\x8B"sv)) return "gz";
  if (at(0, "BZh")) return "bz2";
  if (at(0, "\xFD" "7zXZ\0"sv)) return "xz";
  if (at(0, "\x28\xB5\x2F\xFD"sv)) return "zst";
  if (at(0, "\x04\x22\x4D\x18"sv)) return "lz4";
  if (at(0, "MSCF")) return "cab";
  if (at(0, "xar!")) return "xar";
  if (at(0, "070707") || at(0, "070701") || at(0, "070702") || at(0, "\xC7\x71"sv) ||
      at(0, "\x71\xC7"sv)) {
    return "cpio";
  }
  if (n >= 5 && b[2] == '-' && b[3] == 'l' && (b[4] == 'z' || b[4] == 'h')) return "lzh";
  if (at(0, "\x60\xEA"sv)) return "arj";
  if (at(0, "WARC/")) return "warc";
  // The header is 263 bytes long even though the magic ends at offset 261.
  if (n >= 263 && at(257, "ustar")) return "tar";
  return std::nullopt;
}

// The extension with leading dots skipped and ASCII letters lower-cased, truncated to a
// length no alias exceeds (a longer text matches nothing anyway).
struct NormalisedExtension {
  char text[16];
  std::size_t size = 0;
  bool too_long = false;

  explicit NormalisedExtension(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    if (ext.size() > sizeof text) {
      too_long = true;
      return;
    }
    for (char c : ext) text[size++] = base::ascii_lower(c);
  }
  std::string_view view() const { return too_long ? std::string_view{} : std::string_view(text, size); }
};

// Content results that a more specific extension may narrow down.
std::optional<std::string_view> refine(std::string_view content, std::string_view ext) {
  auto one_of = [&](std::initializer_list<std::string_view> allowed) {
    for (std::string_view a : allowed) {
      if (a == ext) return true;
    }
    return false;
  };
  if (content == "ole" && one_of({"doc", "xls", "ppt"})) return ext;
  if (content == "wmv" && ext == "wma") return ext;
  if (content == "mpg" && ext == "vob") return ext;
  if (content == "zip" && one_of({"cbz", "cbc", "htmlz"})) return ext;
  if (content == "rar" && ext == "cbr") return ext;
  if ((content == "pdf" || content == "ps" || content == "eps") && ext == "ai") return ext;
  if (content == "tiff" && one_of({"nef", "arw", "dng", "nrw", "sr2", "srf", "pef", "srw", "3fr",
                                   "dcr", "kdc", "mef", "mos", "erf", "rwl"})) {
    return ext;
  }
  return std::nullopt;
}

// The MIME type and family of each format id, from the first row that names it. Built
// once: a scan of the table per detection would cost more than the content tests.
class FormatIndex {
 public:
  FormatIndex() {
    for (const FormatRow& row : FORMAT_TABLE) by_id_.emplace(row.format, row);
  }
  const FormatRow* find(std::string_view id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string_view, FormatRow> by_id_;
};

Detection detection_for(std::string_view format, DetectMethod method) {
  if (format == "ole") {
    return Detection{"ole", "application/x-ole-storage", FormatFamily::Document, method};
  }
  static const FormatIndex index;
  if (const FormatRow* row = index.find(format)) {
    return Detection{row->format, row->mime, row->family, method};
  }
  // Every id the cascade yields has a row; reaching this is a programming error.
  return Detection{format, "application/octet-stream", FormatFamily::Other, method};
}

// The extension of a file name the way path functions define it: after the last dot,
// absent without a dot or when the only dot leads the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The last component of a path; trailing separators are ignored like path functions do.
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Detection> detect_bytes(std::string_view first_bytes,
                                      std::optional<std::string_view> extension) {
  const NormalisedExtension ext(extension.value_or(std::string_view{}));
  if (auto content = sniff_magic(first_bytes)) {
    std::string_view format = *content;
    if (extension) {
      if (auto refined = refine(format, ext.view())) format = *refined;
    }
    return detection_for(format, DetectMethod::Magic);
  }
  if (extension) {
    if (auto row = format_for_extension(*extension)) {
      return Detection{row->format, row->mime, row->family, DetectMethod::Extension};
    }
  }
  return std::nullopt;
}

base::IoResult<std::optional<Detection>> detect_file(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO must not stall a batch or a watched folder. What turns out
  // not to be a regular file is refused before anything is read from it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::IoError::from_errno());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(base::IoError::from_errno());
  if (S_ISDIR(info.st_mode)) return std::unexpected(base::IoError::from_os(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file"));
  }

  char buffer[DETECT_READ_LIMIT];
  std::size_t filled = 0;
  // A regular file's size tells where its end is; stopping there saves the final empty read.
  const std::size_t expected =
      std::min<std::size_t>(DETECT_READ_LIMIT, static_cast<std::size_t>(info.st_size));
  while (filled < DETECT_READ_LIMIT) {
    const ssize_t got = ::read(fd, buffer + filled, DETECT_READ_LIMIT - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::from_errno());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled >= expected) break;
  }

  // detect_bytes lower-cases the extension itself, so the name's bytes are passed as they are.
  std::optional<std::string_view> extension = extension_of(file_name(path.native()));
  if (extension && !base::is_valid_utf8(*extension)) extension.reset();
  return detect_bytes(std::string_view(buffer, filled), extension);
}

}  // namespace vantorix::formats
