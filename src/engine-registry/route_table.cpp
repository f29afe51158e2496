// The direct-route table, generated from the lists of formats each engine handles. The
// order of the appends is the order of the table, which users see and lookups rely on.
#include <algorithm>
#include <initializer_list>

#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {
namespace {

using Ids = std::initializer_list<std::string_view>;

// The argument list TableBuilder::add gives every route; groups that need other arguments replace
// it afterwards.
constexpr std::string_view kIo[] = {"{input}", "{output}"};
// The argument list for the libvips routes in raster_core.
constexpr std::string_view kVipsArgs[] = {"copy", "{input}", "{output}"};
// The upscale routes differ only in the factor after -s.
constexpr std::string_view kUpscale2Args[] = {"-s", "2", "{input}", "{output}"};
constexpr std::string_view kUpscale4Args[] = {"-s", "4", "{input}", "{output}"};
// The three stem-split routes from one audio source differ only in the --mode value.
constexpr std::string_view kStemsArgs[] = {"--mode", "stems", "{input}", "{output}"};
constexpr std::string_view kVocalsArgs[] = {"--mode", "vocals", "{input}", "{output}"};
constexpr std::string_view kInstrumentalArgs[] = {"--mode", "instrumental", "{input}",
                                                  "{output}"};

// Set as the program of every comic route in ebooks_and_comics, in place of a path under bin/.
constexpr std::string_view kComicProgram =
    "(comic flow \xE2\x80\x94 no engine binary; see orchestrator::comic)";

namespace caveat {
// User-facing notes set as a route's caveat by the groups below; one text may be shared by many
// routes.
constexpr std::string_view kDicom =
    "A medical scan. The brightness is adjusted so you can see it properly.";
constexpr std::string_view kRaw =
    "Colours may come out slightly different from your camera maker's own software.";
constexpr std::string_view kFirstPage = "Only the first page is converted.";
constexpr std::string_view kPdfReflow =
    "Works on PDFs made on a computer. If yours is a scan, use Searchable PDF instead.";
constexpr std::string_view kPdfTable =
    "Finds tables by how the columns line up, so columns that are mostly empty can merge. If "
    "yours is a scan, use Searchable PDF first.";
constexpr std::string_view kPdfText =
    "Takes the text that's already in the PDF. If yours is a scan, use Searchable PDF first.";
constexpr std::string_view kMp4 =
    "MP4 needs a one-time extra download. WebM gives you a smaller file with nothing extra to "
    "fetch.";
constexpr std::string_view kAac = "Saved as .m4a, so the length and seeking stay exact.";
constexpr std::string_view kDrm = "Books with DRM can't be converted.";
constexpr std::string_view kComicPages = "Each page becomes one PDF page, in file-name order.";
constexpr std::string_view kComicEpub =
    "Pages stay as pictures, so text won't resize to fit your screen like a novel.";
constexpr std::string_view kPdfToComic =
    "The pages become pictures, so the text won't be selectable any more.";
constexpr std::string_view kAi = "Works with modern .ai files.";
constexpr std::string_view kPdfa =
    "PDF/A is built for long-term archiving, so forms and links may not carry over.";
constexpr std::string_view kClipArt = "Windows clip art doesn't always come through exactly.";
constexpr std::string_view kCorel = "CorelDRAW files don't always come through exactly.";
constexpr std::string_view kTrace =
    "Traces the photo into shapes. How well it works depends on the picture.";
constexpr std::string_view kTranscribe =
    "How accurate this is depends on the recording: clarity, accents and background noise.";
constexpr std::string_view kSpeak = "Read aloud by a synthetic voice.";
constexpr std::string_view kUpscale =
    "The added detail is invented to fill the gaps, not recovered. It's a good guess, not the "
    "original.";
constexpr std::string_view kBackground = "Fine edges like hair and glass may need a touch-up.";
constexpr std::string_view kStems =
    "You'll usually still hear a little of the other instruments in each part.";
}  // namespace caveat

// Only a capacity hint; the table's size is checked by the tests.
constexpr std::size_t kExpectedRoutes = 1829;

// Collects routes in the order add is called, which becomes the table's order. add returns a
// reference into the vector so the caller can set more fields. That reference must be used before
// the next add, because an append past the reserved capacity moves every element.
class TableBuilder {
 public:
  TableBuilder() { routes_.reserve(kExpectedRoutes); }

  Route& add(std::string_view source, std::string_view target, std::string_view program,
             Engine engine) {
    Route route;
    route.source = source;
    route.target = target;
    route.program = program;
    // Only these five fields are set here; any other field keeps what a default-constructed Route
    // holds until the caller sets it.
    route.args = kIo;
    route.engine = engine;
    return routes_.emplace_back(route);
  }

  std::vector<Route> take() { return std::move(routes_); }

 private:
  std::vector<Route> routes_;
};

// Covers every pair among the common rasters. The 12 non-HEIF sources × 12 targets, less 12
// self-pairs and 2 excluded jp2 pairs, give 130 libvips routes; heic and heif add 12 each through
// the HEIF decoder, 154 in all.
void raster_core(TableBuilder& t) {
  for (std::string_view s : {"heic", "heif", "avif", "jpg", "png", "gif", "webp", "tiff", "bmp",
                             "jxl", "jp2", "ppm", "pgm", "pbm"}) {
    for (std::string_view d : {"jpg", "png", "gif", "webp", "tiff", "bmp", "avif", "jxl", "jp2",
                               "ppm", "pgm", "pbm"}) {
      // For example, avif→jp2 and bmp→jp2 get no route, while png→jp2 does.
      if (s == d || (s == "avif" && d == "jp2") || (s == "bmp" && d == "jp2")) continue;
      const bool heif_family = s == "heic" || s == "heif";
      Route& r = heif_family ? t.add(s, d, "bin/heic-decode", Engine::Libheif)
                             : t.add(s, d, "bin/vips", Engine::Libvips);
      // HEIF-family routes keep the default arguments and get no fallback here.
      if (!heif_family) {
        r.args = kVipsArgs;
        // avif falls back to the NativeHeic engine; every other non-HEIF source falls back to
        // ImageMagick.
        r.fallback = s == "avif" ? Engine::NativeHeic : Engine::ImageMagick;
      }
      // The flag depends on the target alone: png→avif and heic→jxl are both marked, png→webp is
      // not.
      r.smaller = d == "avif" || d == "jxl";
    }
  }
}

// These are the only routes into heic in the table: seven sources, each through the HEIF encoder
// with the default arguments.
void heic_encoding(TableBuilder& t) {
  for (std::string_view s : {"png", "jpg", "webp", "tiff", "bmp", "gif", "avif"}) {
    t.add(s, "heic", "bin/heic-encode", Engine::Libheif);
  }
}

// Three sources × four targets. dcm routes use the DICOM decoder and carry the brightness caveat;
// ico and psd go through ImageMagick without one.
void icons_photoshop_dicom(TableBuilder& t) {
  for (std::string_view s : {"ico", "psd", "dcm"}) {
    for (std::string_view d : {"jpg", "png", "tiff", "webp"}) {
      if (s == "dcm") {
        t.add(s, d, "bin/dcm-decode", Engine::Dcmtk).caveat = caveat::kDicom;
      } else {
        t.add(s, d, "bin/magick", Engine::ImageMagick);
      }
    }
  }
}

void to_ico(TableBuilder& t) {
  for (std::string_view s : {"png", "jpg", "bmp", "tiff"}) {
    t.add(s, "ico", "bin/magick", Engine::ImageMagick);
  }
}

// 21 raw formats × 6 targets give 126 routes, all with the colour caveat.
void camera_raw(TableBuilder& t) {
  for (std::string_view s : {"cr2", "cr3", "crw", "nef", "nrw", "arw", "sr2", "srf", "dng", "raf",
                             "orf", "rw2", "pef", "srw", "3fr", "dcr", "kdc", "mef", "mos", "erf",
                             "rwl"}) {
    for (std::string_view d : {"jpg", "png", "tiff", "webp", "avif", "bmp"}) {
      // Raw files are large already; avif from raw is not listed as a smaller target.
      t.add(s, d, "bin/raw-convert", Engine::LibRaw).caveat = caveat::kRaw;
    }
  }
}

void images_to_pdf(TableBuilder& t) {
  for (std::string_view s : {"jpg", "png", "gif", "webp", "tiff", "bmp", "avif", "ico", "psd"}) {
    t.add(s, "pdf", "bin/magick", Engine::ImageMagick);
  }
}

// Links 10 common rasters with 16 less common ones through ImageMagick. That gives 10 × 16 pairs
// in each direction (320) plus every ordered pair of distinct special formats (16 × 15 = 240), 560
// routes in all.
void special_raster(TableBuilder& t) {
  constexpr std::string_view common[] = {"png", "jpg",  "gif", "webp", "tiff",
                                         "bmp", "avif", "ppm", "pgm",  "pbm"};
  constexpr std::string_view special[] = {"tga", "pcx", "sgi", "dds", "hdr", "dpx",
                                          "pfm", "pam", "xpm", "xbm", "qoi", "ras",
                                          "wbmp", "pict", "palm", "mng"};
  auto add = [&](std::string_view s, std::string_view d) {
    // Only routes into avif are marked smaller, and here those always start from a special format,
    // since avif is only in common.
    t.add(s, d, "bin/magick", Engine::ImageMagick).smaller = d == "avif";
  };
  for (std::string_view c : common) {
    for (std::string_view p : special) {
      add(c, p);
      add(p, c);
    }
  }
  // j starts after i and both directions are added, so each ordered pair of distinct entries
  // appears once and no self-pair appears.
  for (std::size_t i = 0; i < std::size(special); ++i) {
    for (std::size_t j = i + 1; j < std::size(special); ++j) {
      add(special[i], special[j]);
      add(special[j], special[i]);
    }
  }
}

using Pair = std::pair<std::string_view, std::string_view>;

// Returns the pairs it added: the text-document group leaves them to the office engine.
std::vector<Pair> office_documents(TableBuilder& t) {
  std::vector<Pair> pairs;
  // Records the pair before appending it, so text_documents can skip it; every route added here is
  // Heavy.
  auto add = [&](std::string_view s, std::string_view d) -> Route& {
    pairs.emplace_back(s, d);
    Route& r = t.add(s, d, "bin/soffice-convert", Engine::LibreOffice);
    r.class_ = RouteWeight::Heavy;
    return r;
  };
  // For each source, adds a route to every peer except itself, then one to pdf. For example, doc
  // in the first family gives docx, odt, rtf and pdf.
  auto family = [&](Ids sources, Ids peers) {
    for (std::string_view s : sources) {
      for (std::string_view d : peers) {
        if (d != s) add(s, d);
      }
      add(s, "pdf");
    }
  };
  family({"docx", "odt", "rtf", "doc"}, {"docx", "odt", "rtf", "doc"});
  // xls, like ppt below, is a source but not a peer, so nothing here converts into it.
  family({"xlsx", "ods", "csv", "xls"}, {"xlsx", "ods", "csv"});
  family({"pptx", "odp", "ppt"}, {"pptx", "odp"});
  // Only word-processing and presentation sources get picture targets, and those routes carry the
  // first-page caveat.
  for (std::string_view s : {"docx", "odt", "rtf", "pptx", "ppt", "odp"}) {
    for (std::string_view d : {"png", "jpg"}) add(s, d).caveat = caveat::kFirstPage;
  }
  return pairs;
}

// pdf into docx and odt is Heavy and runs under the office engine. These pairs are not added to
// office_pairs, which has no effect because text_documents has no pdf source.
void pdf_reflow_and_tables(TableBuilder& t) {
  for (std::string_view d : {"docx", "odt"}) {
    Route& r = t.add("pdf", d, "bin/pdf-reflow", Engine::LibreOffice);
    r.class_ = RouteWeight::Heavy;
    r.caveat = caveat::kPdfReflow;
  }
  t.add("pdf", "csv", "bin/pdf-table", Engine::Poppler).caveat = caveat::kPdfTable;
}

// 9 sources × 10 targets, less 8 self-pairs and the 6 pairs that office_documents already added
// (docx and odt into docx, odt, rtf and pdf), gives 76 Pandoc routes.
void text_documents(TableBuilder& t, const std::vector<Pair>& office_pairs) {
  for (std::string_view s : {"md", "html", "rst", "tex", "docx", "odt", "epub", "fb2", "txt"}) {
    for (std::string_view d :
         {"md", "html", "rst", "docx", "odt", "rtf", "txt", "pdf", "epub", "fb2"}) {
      if (s == d) continue;
      // A linear search per candidate. For example, docx→pdf is skipped and stays with the office
      // engine, while md→pdf becomes a Pandoc route.
      if (std::find(office_pairs.begin(), office_pairs.end(), Pair{s, d}) != office_pairs.end()) {
        continue;
      }
      t.add(s, d, "bin/pandoc-convert", Engine::Pandoc);
    }
  }
}

// djvu goes into pdf and tiff, then pdf is rendered into five targets. Only pdf→txt carries a
// caveat, as it takes the text already in the file.
void djvu_and_pdf_rendering(TableBuilder& t) {
  for (std::string_view d : {"pdf", "tiff"}) t.add("djvu", d, "bin/ddjvu-convert", Engine::Djvulibre);
  for (std::string_view d : {"png", "jpg", "tiff", "svg", "txt"}) {
    Route& r = t.add("pdf", d, "bin/pdf-render", Engine::Poppler);
    if (d == "txt") r.caveat = caveat::kPdfText;
  }
}

// Every ffmpeg route reports progress on stdout and gets the given weight. An mp4 target also
// needs the openh264 runtime, an aac target is written with the m4a extension, and only opus and
// webm targets are marked smaller.
Route& add_ffmpeg(TableBuilder& t, std::string_view s, std::string_view d, RouteWeight weight) {
  Route& r = t.add(s, d, "bin/ffmpeg-convert", Engine::Ffmpeg);
  r.class_ = weight;
  r.progress_on_stdout = true;
  if (d == "mp4") {
    r.runtime = "openh264";
    r.caveat = caveat::kMp4;
  } else if (d == "aac") {
    r.output_ext = "m4a";
    r.caveat = caveat::kAac;
  }
  r.smaller = d == "opus" || d == "webm";
  return r;
}

// Audio: 17 sources × 15 targets, less 15 self-pairs, give 240 Light routes; wma and amr are
// sources only.
void audio_video_subtitles(TableBuilder& t) {
  for (std::string_view s : {"mp3", "wav", "flac", "aac", "m4a", "ogg", "opus", "aiff", "wma",
                             "ac3", "amr", "caf", "au", "m4b", "w64", "voc", "wv"}) {
    for (std::string_view d : {"mp3", "wav", "flac", "ogg", "opus", "aac", "m4a", "aiff", "ac3",
                               "m4b", "au", "caf", "w64", "voc", "wv"}) {
      if (s != d) add_ffmpeg(t, s, d, RouteWeight::Light);
    }
  }
  for (std::string_view s : {"mp4", "mov", "mkv", "webm", "avi", "wmv", "flv", "mpg", "3gp", "ts",
                             "vob", "ogv", "mxf", "m2ts", "mts", "nut"}) {
    for (std::string_view d : {"mp4", "mov", "mkv", "webm", "avi", "mpg", "ts", "flv", "m4v",
                               "m2ts", "mts", "nut", "vob", "y4m", "gif"}) {
      // Only video-to-video routes are Heavy: 16 × 15 less 12 self-pairs, 228 routes. Audio
      // extraction and frame grabs from video below are Light.
      if (s != d) add_ffmpeg(t, s, d, RouteWeight::Heavy);
    }
    for (std::string_view d : {"mp3", "wav", "flac", "aac", "m4a", "ogg", "opus", "aiff", "ac3"}) {
      add_ffmpeg(t, s, d, RouteWeight::Light);
    }
    for (std::string_view d : {"png", "jpg", "tiff", "bmp"}) add_ffmpeg(t, s, d, RouteWeight::Light);
  }
  // Subtitles convert among srt, vtt and ass: 6 routes.
  for (std::string_view s : {"srt", "vtt", "ass"}) {
    for (std::string_view d : {"srt", "vtt", "ass"}) {
      if (s != d) add_ffmpeg(t, s, d, RouteWeight::Light);
    }
  }
}

// Picture sources get three text outputs plus searchable-pdf; pdf and djvu get only
// searchable-pdf.
void ocr(TableBuilder& t) {
  auto searchable = [&](std::string_view s) {
    Route& r = t.add(s, "searchable-pdf", "bin/ocr-pdf", Engine::OcrMyPdf);
    r.class_ = RouteWeight::Heavy;
    // searchable-pdf is a target id, not an extension, so the output is written as pdf.
    r.output_ext = "pdf";
  };
  for (std::string_view s : {"png", "jpg", "jpeg", "tiff", "bmp", "webp", "gif"}) {
    for (std::string_view d : {"txt", "hocr", "tsv"}) t.add(s, d, "bin/ocr-text", Engine::Tesseract);
    searchable(s);
  }
  searchable("pdf");
  searchable("djvu");
}

void ebooks_and_comics(TableBuilder& t) {
  for (std::string_view s : {"mobi", "azw", "azw3"}) {
    // Kindle formats reach only epub here; the chain pass in registry_of continues from epub to
    // the Pandoc targets.
    t.add(s, "epub", "bin/mobi-convert", Engine::Mobitool).caveat = caveat::kDrm;
  }
  // Every comic route uses kComicProgram as its program; the note may be empty, as it is for
  // cbr→cbz.
  auto comic = [&](std::string_view s, std::string_view d, std::optional<std::string_view> note) {
    t.add(s, d, kComicProgram, Engine::ComicArchive).caveat = note;
  };
  comic("cbz", "pdf", caveat::kComicPages);
  comic("cbz", "epub", caveat::kComicEpub);
  comic("cbr", "pdf", caveat::kComicPages);
  comic("cbr", "epub", caveat::kComicEpub);
  comic("cbr", "cbz", std::nullopt);
  comic("pdf", "cbz", caveat::kPdfToComic);
}

// .ai files are rendered like PDFs by the same program, with a caveat about modern files.
void vector_graphics(TableBuilder& t) {
  t.add("svg", "png", "bin/resvg", Engine::Resvg);
  for (std::string_view d : {"pdf", "png", "svg"}) {
    t.add("ai", d, "bin/pdf-render", Engine::Poppler).caveat = caveat::kAi;
  }
  for (std::string_view s : {"eps", "ps"}) {
    for (std::string_view d : {"pdf", "png", "svg"}) t.add(s, d, "bin/gs-convert", Engine::Ghostscript);
  }
  t.add("pdf", "pdfa", "bin/gs-convert", Engine::Ghostscript).caveat = caveat::kPdfa;
  // Heavy office-engine conversions for metafiles and CorelDRAW files. These stay out of
  // office_pairs, which only office_documents fills.
  auto office = [&](std::string_view s, std::string_view d, std::string_view note) {
    Route& r = t.add(s, d, "bin/soffice-convert", Engine::LibreOffice);
    r.class_ = RouteWeight::Heavy;
    r.caveat = note;
  };
  for (std::string_view s : {"wmf", "emf"}) {
    for (std::string_view d : {"svg", "png"}) office(s, d, caveat::kClipArt);
  }
  for (std::string_view d : {"svg", "pdf"}) office("cdr", d, caveat::kCorel);
  // Raster into svg is traced and carries the trace caveat; pdf→svg comes from the renderer
  // instead.
  for (std::string_view s : {"png", "jpg", "bmp", "tiff"}) {
    t.add(s, "svg", "bin/vtracer", Engine::Vtracer).caveat = caveat::kTrace;
  }
}

// A Heavy route with a caveat; the returned reference follows the same rule as the one from
// TableBuilder::add.
Route& add_heavy(TableBuilder& t, std::string_view s, std::string_view d, std::string_view program,
                 Engine engine, std::string_view note) {
  Route& r = t.add(s, d, program, engine);
  r.class_ = RouteWeight::Heavy;
  r.caveat = note;
  return r;
}

// Every AI route is Heavy and carries a caveat. The targets that are not extensions (upscaled-2x,
// no-background, stems and the like) each set output_ext.
void ai_operations(TableBuilder& t) {
  for (std::string_view s : {"mp3", "wav", "flac", "m4a", "aac", "ogg", "opus", "aiff", "wma",
                             "m4b", "mp4", "mov", "mkv", "webm", "avi"}) {
    // 15 audio and video sources × txt, srt and vtt give 45 transcription routes.
    for (std::string_view d : {"txt", "srt", "vtt"}) {
      add_heavy(t, s, d, "bin/whisper-transcribe", Engine::WhisperCpp, caveat::kTranscribe);
    }
  }
  for (std::string_view d : {"mp3", "wav"}) {
    add_heavy(t, "txt", d, "bin/tts-speak", Engine::Kokoro, caveat::kSpeak);
  }
  for (std::string_view s : {"png", "jpg", "jpeg", "webp"}) {
    // The two upscale routes share their program and caveat and differ only in the -s factor; the
    // output is png whatever the source.
    Route& x2 = add_heavy(t, s, "upscaled-2x", "bin/upscale", Engine::RealEsrgan, caveat::kUpscale);
    x2.args = kUpscale2Args;
    x2.output_ext = "png";
    Route& x4 = add_heavy(t, s, "upscaled-4x", "bin/upscale", Engine::RealEsrgan, caveat::kUpscale);
    x4.args = kUpscale4Args;
    x4.output_ext = "png";
  }
  for (std::string_view s : {"png", "jpg", "jpeg", "webp", "bmp"}) {
    add_heavy(t, s, "no-background", "bin/bg-remove", Engine::BiRefNet, caveat::kBackground)
        .output_ext = "png";
  }
  // Three routes per source: stems come out as a zip, vocals and instrumental each as wav, and the
  // routes differ only in --mode.
  for (std::string_view s : {"mp3", "wav", "flac", "m4a", "aac", "ogg", "opus"}) {
    Route& stems = add_heavy(t, s, "stems", "bin/stem-split", Engine::Demucs, caveat::kStems);
    stems.args = kStemsArgs;
    stems.output_ext = "zip";
    Route& vocals = add_heavy(t, s, "vocals", "bin/stem-split", Engine::Demucs, caveat::kStems);
    vocals.args = kVocalsArgs;
    vocals.output_ext = "wav";
    Route& rest =
        add_heavy(t, s, "instrumental", "bin/stem-split", Engine::Demucs, caveat::kStems);
    rest.args = kInstrumentalArgs;
    rest.output_ext = "wav";
  }
}

}  // namespace

// The call order is the table's order. office_documents must run before text_documents, whose pair
// filter uses its result. find_route returns the first route for a pair, so an earlier group wins
// any pair two groups share.
std::vector<Route> build_route_table() {
  TableBuilder t;
  raster_core(t);
  heic_encoding(t);
  icons_photoshop_dicom(t);
  to_ico(t);
  camera_raw(t);
  images_to_pdf(t);
  special_raster(t);
  const std::vector<Pair> office_pairs = office_documents(t);
  pdf_reflow_and_tables(t);
  text_documents(t, office_pairs);
  djvu_and_pdf_rendering(t);
  audio_video_subtitles(t);
  ocr(t);
  ebooks_and_comics(t);
  vector_graphics(t);
  ai_operations(t);
  return t.take();
}

}  // namespace vantorix::engine_registry
