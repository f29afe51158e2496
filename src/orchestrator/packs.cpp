/*
 * Maps engines to the converter packs they need and makes sure those packs are installed before a
 * conversion runs. Each pack first passes an opt-in check and is then installed through a fetcher
 * chosen from where packs come from. The directory and lock it returns go into an EngineSetup,
 * together with any OCR language or speech model packs the engine also needs. Download progress is
 * thinned to about one report per MiB, pack errors carry a fixed marker once, and text to narrate
 * is checked for a non-blank byte.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "base/base.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/flow_steps.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;
using engine_registry::Engine;

namespace {

constexpr std::string_view kPackMarker = "converter pack: ";
// The bytes that must pass between two download reports: 1 MiB.
constexpr std::uint64_t kDownloadReportStep = 1024 * 1024;

bool is_http_origin(const fs::path& origin) {
  const std::string& text = origin.native();
  if (!base::is_valid_utf8(text)) return false;
  return text.starts_with("http://") || text.starts_with("https://");
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

}  // namespace

// Engines that share a pack return the same name; ComicArchive and NativeHeic get none here.
std::optional<std::string_view> engine_pack(Engine engine) {
  switch (engine) {
    case Engine::Libvips: case Engine::ImageMagick: case Engine::LibRaw: case Engine::Dcmtk:
    case Engine::Libheif:
      return "images";
    case Engine::Ffmpeg: return "media";
    case Engine::LibreOffice: case Engine::Pandoc: case Engine::Typst: case Engine::Djvulibre:
    case Engine::Poppler:
      return "documents";
    case Engine::Mobitool: return "ebooks";
    case Engine::Resvg: case Engine::Vtracer: return "vector";
    case Engine::Ghostscript: return "vector-eps-ps";
    case Engine::Tesseract: case Engine::OcrMyPdf: return "ocr";
    case Engine::Libarchive: return "archives";
    case Engine::WhisperCpp: return "ai-stt";
    case Engine::Kokoro: return "ai-tts";
    case Engine::RealEsrgan: return "ai-upscale";
    case Engine::BiRefNet: return "ai-bgremove";
    case Engine::Demucs: return "ai-stems";
    case Engine::ComicArchive: case Engine::NativeHeic: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> batch_engine_pack(Engine engine) {
  // For batches, ComicArchive is given the archives pack, which engine_pack leaves out.
  if (engine == Engine::ComicArchive) return "archives";
  return engine_pack(engine);
}

ReadyPackResult ensure_pack_installed(const pack_manager::Manifest& manifest, std::string_view pack,
                                 const fs::path& origin,
                                 const pack_manager::FetchProgress& progress) {
  auto packs = paths::packs_dir();
  if (!packs) return std::unexpected(packs.error().text());

  // The fetcher follows the origin: a web address is downloaded, a bundle directory serves its
  // packs subfolder, and any other path is read directly.
  std::unique_ptr<pack_manager::Fetcher> fetcher;
  if (is_http_origin(origin)) {
    fetcher = std::make_unique<pack_manager::HttpFetcher>(5);
  } else if (pack_manager::is_bundle_dir(origin)) {
    fetcher = std::make_unique<pack_manager::BundleFetcher>(origin / "packs");
  } else {
    fetcher = std::make_unique<pack_manager::DirectFetcher>();
  }
  auto installed = pack_manager::install_pack(manifest, pack, *fetcher, *packs, progress);
  if (!installed) return std::unexpected(pack_manager::fmt_pack_error(installed.error()));
  return ReadyPack{std::move(installed->dir), std::move(installed->lock)};
}

std::optional<std::string> opt_in_refusal(const PackContext& context, std::string_view pack) {
  const pack_manager::PackEntry* entry = pack_manager::find_pack(context.manifest, pack);
  // Only a pack the manifest knows, marks as opt-in, and that enabled_optin does not list is
  // refused; a pack missing from the manifest is not refused here.
  if (entry == nullptr || !entry->opt_in || contains(context.options.enabled_optin, pack)) {
    return std::nullopt;
  }
  return fmt::format(
      "`{}` is an opt-in pack and is never installed automatically (AGPL-quarantined, kept out "
      "of the default install) \u2014 enable it explicitly to use this conversion",
      pack);
}

ReadyPackResult ensure_consented_pack(const PackContext& context, std::string_view pack,
                                 RouteStep step) {
  if (auto refusal = opt_in_refusal(context, pack)) return std::unexpected(std::move(*refusal));
  pack_manager::FetchProgress downloads = [](std::uint64_t, std::optional<std::uint64_t>) {};
  // Only a direct route reports downloads; a chain hop installs with a callback that does nothing.
  if (step == RouteStep::Direct) {
    downloads = report_download_progress(context.progress, std::string(pack));
  }
  auto installed = ensure_pack_installed(context.manifest, pack, context.origin, downloads);
  // Install errors get the pack marker; a refusal returned above does not.
  if (!installed) return std::unexpected(mark_pack_error(std::move(installed.error())));
  return installed;
}

ReadyPackResult ensure_flow_pack(std::string_view pack, const fs::path& origin,
                                 const ArchiveSink& sink) {
  // Loads the manifest from the origin itself and installs without progress, with no opt-in check
  // and no marker; the sink hears PackReady only after success.
  auto manifest = pack_manager::load_manifest(origin);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto ready = ensure_pack_installed(*manifest, pack, origin,
                                     [](std::uint64_t, std::optional<std::uint64_t>) {});
  if (!ready) return std::unexpected(std::move(ready.error()));
  sink(ArchiveEvent{ArchiveEvent::PackReady{std::string(pack), ready->dir}});
  return ready;
}

pack_manager::FetchProgress report_download_progress(const ProgressSink& sink, std::string pack) {
  // Held by shared_ptr so every copy of the returned callback shares one counter. The sink is
  // captured by reference and must outlive the callback.
  auto last_reported = std::make_shared<std::uint64_t>(0);
  return [&sink, pack = std::move(pack), last_reported](std::uint64_t done,
                                                         std::optional<std::uint64_t> total) {
    // A call at 0 reports; a later call at 600 KiB is skipped, and one at 1.2 MiB reports. The
    // call where done equals total always reports. A done below the last reported value gives
    // since 0 instead of wrapping.
    const std::uint64_t since = done > *last_reported ? done - *last_reported : 0;
    const bool report = done == 0 || (total && done == *total) || since >= kDownloadReportStep;
    if (!report) return;
    *last_reported = done;
    sink(ProgressEvent{ProgressEvent::Downloading{total, pack, done}});
  };
}

std::string mark_pack_error(std::string text) {
  // The marker is added only when absent, so marking an already marked text changes nothing.
  if (text.find(kPackMarker) != std::string::npos) return text;
  return std::string(kPackMarker) + text;
}

std::expected<std::string_view, std::string> converter_pack(Engine engine) {
  if (auto pack = engine_pack(engine)) return *pack;
  return std::unexpected(
      fmt::format("engine `{}` has no converter pack", engine_registry::display_text(engine)));
}

std::expected<EngineSetup, std::string> prepare_engine_packs(const PackContext& context,
                                                             Engine engine, std::string_view pack,
                                                             RouteStep step) {
  // A direct route says which language or model pack failed; a hop's error names its hop.
  const auto named = [step](std::string_view what, std::string_view name, std::string error) {
    // A hop's error goes out unchanged.
    if (step == RouteStep::ChainHop) return error;
    return fmt::format("{} `{}` could not be prepared: {}", what, name, error);
  };

  // Installs the engine's pack, then the extra packs this engine needs, reporting PackReady after
  // each. Each lock is moved into setup.locks in install order.
  auto engine_pack = ensure_consented_pack(context, pack, step);
  if (!engine_pack) return std::unexpected(std::move(engine_pack.error()));
  const fs::path& pack_dir = engine_pack->dir;
  context.progress(ProgressEvent{ProgressEvent::PackReady{std::string(pack), pack_dir}});

  EngineSetup setup{pack_dir, {}, context.options};
  setup.locks.push_back(std::move(engine_pack->lock));
  if (engine == Engine::Tesseract || engine == Engine::OcrMyPdf) {
    // Each language pack is installed and its tessdata file placed in the OCR pack before the next
    // one; the first failure ends the whole setup.
    for (const std::string& lang_pack : ocr_lang_packs(context.options)) {
      auto lang = ensure_consented_pack(context, lang_pack, step);
      if (!lang) {
        return std::unexpected(named("OCR language pack", lang_pack, std::move(lang.error())));
      }
      if (auto placed = install_ocr_language(pack_dir, lang_pack, lang->dir); !placed) {
        return std::unexpected(mark_pack_error(std::move(placed.error())));
      }
      context.progress(ProgressEvent{ProgressEvent::PackReady{lang_pack, lang->dir}});
      setup.locks.push_back(std::move(lang->lock));
    }
  } else if (engine == Engine::WhisperCpp) {
    const std::string model_pack = stt_model_pack(context.options);
    auto model = ensure_consented_pack(context, model_pack, step);
    if (!model) {
      return std::unexpected(named("speech model", model_pack, std::move(model.error())));
    }
    // The engine receives the speech model as the path of model.bin inside the model pack.
    setup.options.extra["STT_MODEL"] = stt_model_entry(model->dir);
    context.progress(ProgressEvent{ProgressEvent::PackReady{model_pack, model->dir}});
    setup.locks.push_back(std::move(model->lock));
  }
  return setup;
}

// For example, "eng+Deu + fra+deu" gives ocr-lang-deu and ocr-lang-fra. Pieces are trimmed and
// lowercased, empty pieces and eng are skipped, and duplicates are kept once in first-seen order.
// With no ocr_lang set, the list is empty.
std::vector<std::string> ocr_lang_packs(const common::ConvertOptions& options) {
  std::vector<std::string> packs;
  if (!options.ocr_lang) return packs;
  std::string_view rest = *options.ocr_lang;
  while (true) {
    const auto plus = rest.find('+');
    const std::string piece = base::ascii_lowercase(base::trim(rest.substr(0, plus)));
    if (!piece.empty() && piece != "eng") {
      std::string id = "ocr-lang-" + piece;
      if (!contains(packs, id)) packs.push_back(std::move(id));
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return packs;
}

std::expected<void, std::string> install_ocr_language(const fs::path& ocr_dir,
                                                      std::string_view lang_pack,
                                                      const fs::path& lang_dir) {
  std::string_view code = lang_pack;
  // 9 is the length of ocr-lang-, so ocr-lang-deu places deu.traineddata.
  if (code.starts_with("ocr-lang-")) code.remove_prefix(9);
  const std::string file_name = fmt::format("{}.traineddata", code);
  const fs::path dest_dir = ocr_dir / "engine" / "tesseract" / "share" / "tessdata";
  const fs::path dest = dest_dir / file_name;
  std::error_code ec;
  // A language already in place is left as it is and not copied again.
  if (fs::exists(dest, ec)) return {};
  const fs::path source = lang_dir / "tessdata" / file_name;
  if (!fs::exists(source, ec)) {
    return std::unexpected(
        fmt::format("OCR language pack `{}` is missing tessdata/{}", lang_pack, file_name));
  }
  fs::create_directories(dest_dir, ec);
  if (ec) return std::unexpected(fmt::format("prepare tessdata dir: {}", base::io_error_text(ec)));

  // A name of this call alone: two conversions placing one language at once never share it.
  static std::atomic<std::uint64_t> placements{0};
  const fs::path temp = dest_dir / fmt::format(".{}.{}.{}.tmp", file_name, platform::current_process_id(),
                                               placements.fetch_add(1));
  // Copying to a temporary name and then renaming keeps a half-written file from ever appearing
  // under the real name. A failed copy or rename removes the temporary file.
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(fmt::format("stage OCR lang `{}`: {}", code, base::io_error_text(ec)));
  }
  fs::rename(temp, dest, ec);
  if (ec) {
    const std::string text = base::io_error_text(ec);
    fs::remove(temp, ec);
    return std::unexpected(fmt::format("place OCR lang `{}`: {}", code, text));
  }
  return {};
}

std::string stt_model_pack(const common::ConvertOptions& options) {
  // Only the exact value turbo picks the turbo model; any other value, or none, gives the small
  // one.
  return options.stt_model && *options.stt_model == "turbo" ? "ai-stt-turbo" : "ai-stt-small";
}

std::string stt_model_entry(const fs::path& model_pack_dir) {
  return base::path_text(model_pack_dir / "model.bin");
}

std::expected<void, std::string> check_narratable_text(const fs::path& input,
                                                       std::string_view format) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot read the text to narrate: {}", base::IoError::from_errno().text()));
  }
  // Reads once, at most 4096 bytes, retrying only on EINTR. The text counts as narratable as soon
  // as one byte read is not a space, tab, newline, form feed or carriage return.
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  const auto read_error = base::IoError::from_errno();
  ::close(fd);
  if (n < 0) return std::unexpected(fmt::format("cannot read the text to narrate: {}", read_error.text()));
  for (ssize_t i = 0; i < n; ++i) {
    switch (buffer[i]) {
      case '\t': case '\n': case '\f': case '\r': case ' ':
        continue;
      default:
        return {};
    }
  }
  // Reached when the file is empty or the bytes read are all blank.
  if (format == "txt") return std::unexpected("there is no text in this file to narrate");
  return std::unexpected(fmt::format(
      "no text could be extracted from this {}, so there is nothing to narrate \u2014 if it is a "
      "scan or photographed pages, convert it with OCR first",
      format));
}

}  // namespace vantorix::orchestrator
