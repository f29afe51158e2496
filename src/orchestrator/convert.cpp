/*
 * Runs one conversion from a detected input. It emits a Detected event, then takes the first
 * direct route for the target, or else a chain. Comic-archive routes go straight to the comic
 * flow. Other engines first get their converter pack, the manifest and the language or model
 * packs, then run once, or through the target-size search when a byte limit is set for a lossy
 * target. The rest of the file holds the adapters that turn engine, note and archive callbacks
 * into `ProgressEvent`s, the first-match route and chain lookups, output naming, private scratch
 * folders and scratch names.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/base.h"
#include "formats/formats.h"
#include "orchestrator/comic_flow.h"
#include "orchestrator/conversion_steps.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;
using engine_registry::Engine;
using engine_registry::EngineRegistry;
using engine_registry::Route;

namespace {

// Never reported: the user did not ask for MP4's extra download, and WebM is offered anyway.
constexpr std::string_view kSilentCaveat =
    "MP4 needs a one-time extra download. WebM gives you a smaller file with nothing extra to fetch.";

// A route without its own output extension uses the target name as the extension.
std::string extension_of(const Route& route, std::string_view target) {
  return std::string(route.output_ext.value_or(target));
}

}  // namespace

// ---- adapters -------------------------------------------------------------------

scheduler::ProgressFn forward_engine_progress(const ProgressSink& sink) {
  // Each adapter below holds `sink` by reference, so the returned function must not be called
  // after that sink is gone.
  return [&sink](float x) { sink(ProgressEvent{ProgressEvent::Progress{x}}); };
}

scheduler::ProgressFn first_hop_progress(const ProgressSink& sink) {
  // A chain's first hop fills the first half of the bar; the second hop maps x to x * 0.5 + 0.5,
  // so 0.4 becomes 0.7.
  return [&sink](float x) { sink(ProgressEvent{ProgressEvent::Progress{x * 0.5f}}); };
}

scheduler::ProgressFn second_hop_progress(const ProgressSink& sink) {
  return [&sink](float x) { sink(ProgressEvent{ProgressEvent::Progress{x * 0.5f + 0.5f}}); };
}

scheduler::NoteFn forward_engine_notes(const ProgressSink& sink) {
  return [&sink](scheduler::EngineNotes notes) {
    // Each line of the engine's notes becomes its own Note event.
    for (std::string& text : notes.lines()) sink(ProgressEvent{ProgressEvent::Note{std::move(text)}});
  };
}

ArchiveSink forward_archive_event(const ProgressSink& sink) {
  return [&sink](ArchiveEvent event) {
    // Only Progress and PackReady events are forwarded; Entry events and any other kinds are
    // dropped.
    if (auto* progress = std::get_if<ArchiveEvent::Progress>(&event.value)) {
      sink(ProgressEvent{*progress});
    } else if (auto* ready = std::get_if<ArchiveEvent::PackReady>(&event.value)) {
      sink(ProgressEvent{std::move(*ready)});
    }
  };
}

// ---- lookups and names ------------------------------------------------------------

const Route* first_route(const EngineRegistry& registry, std::string_view source,
                         std::string_view target) {
  return first_route(registry.routes, source, target);
}

const Route* first_route(const std::vector<Route>& routes, std::string_view source,
                         std::string_view target) {
  // A linear scan where the first match wins, so table order decides between several routes for
  // the same pair. It returns null when none match.
  for (const Route& route : routes) {
    if (route.source == source && route.target == target) return &route;
  }
  return nullptr;
}

const engine_registry::ChainRoute* first_chain(const EngineRegistry& registry,
                                               std::string_view source, std::string_view target) {
  for (const auto& chain : registry.chains) {
    if (chain.source == source && chain.target == target) return &chain;
  }
  return nullptr;
}

fs::path output_path_for(const std::optional<fs::path>& requested, const fs::path& input,
                         std::string_view extension) {
  // An explicit output is resolved with the input and extension; otherwise the output sits beside
  // the input with its extension replaced.
  if (requested) return resolve_output_path(*requested, input, extension);
  return with_extension_replaced(input, extension);
}

base::IoResult<void> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Parents get default permissions and may already exist; only the last folder is made private.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(base::IoError::from_error_code(ec));
  // Exclusive: a name someone else made first is never reused.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(base::IoError::from_errno());
  return {};
}

fs::path unique_scratch_path(std::string_view prefix, std::optional<std::string_view> extension) {
  // The counter is shared by all threads of the process and the pid separates processes. For
  // example, prefix "comic", pid 4242, n 0 and extension "zip" give "mc-comic-4242-0.zip". An
  // empty extension is treated like none.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  const auto pid = platform::current_process_id();
  std::string name = extension && !extension->empty()
                         ? fmt::format("mc-{}-{}-{}.{}", prefix, pid, n, *extension)
                         : fmt::format("mc-{}-{}-{}", prefix, pid, n);
  return paths::scratch_path(name);
}

std::string convert_error_text(const common::ConvertError& error) {
  return common::display_convert_error(error);
}

bool is_lossy_format(std::string_view target) {
  // Compared ignoring ASCII case, so "JPG" counts as lossy.
  for (std::string_view lossy : {"jpg", "jxl", "jp2", "jpeg", "webp", "avif", "heic", "heif"}) {
    if (base::equal_ignoring_ascii_case(target, lossy)) return true;
  }
  return false;
}

bool route_is_heavy(const EngineRegistry& registry, const fs::path& input,
                    std::string_view target) {
  auto detected = detect_input(input);
  // An input that cannot be detected counts as not heavy.
  return detected && format_route_is_heavy(registry, detected->format, target);
}

bool format_route_is_heavy(const EngineRegistry& registry, std::string_view format,
                           std::string_view target) {
  if (const Route* route = first_route(registry, format, target)) {
    return route->class_ == engine_registry::RouteWeight::Heavy;
  }
  // A chain's weight is that of its second hop; when that hop has no route, the chain is not
  // heavy.
  if (const auto* chain = first_chain(registry, format, target)) {
    const Route* hop2 = first_route(registry, chain->via, chain->target);
    return hop2 != nullptr && hop2->class_ == engine_registry::RouteWeight::Heavy;
  }
  return false;
}

std::string output_extension_for(const EngineRegistry& registry, const fs::path& input,
                                 std::string_view target) {
  auto detected = detect_input(input);
  // If detection fails, the target name itself is the extension.
  if (!detected) return std::string(target);
  return format_output_extension(registry, detected->format, target);
}

std::string format_output_extension(const EngineRegistry& registry, std::string_view format,
                                    std::string_view target) {
  if (const Route* route = first_route(registry, format, target)) {
    return extension_of(*route, target);
  }
  if (const auto* chain = first_chain(registry, format, target)) {
    const Route* hop2 = first_route(registry, chain->via, chain->target);
    // A chain's output extension comes from its second hop when that hop sets one, else it is the
    // chain's target.
    if (hop2 != nullptr && hop2->output_ext) return std::string(*hop2->output_ext);
    return std::string(chain->target);
  }
  return std::string(target);
}

InputDetection detect_input(const fs::path& input) {
  auto detected = formats::detect_file(input);
  // The outer result carries read errors; an empty inner value means the file was read but no
  // format matched.
  if (!detected) return std::unexpected(fmt::format("read error: {}", detected.error().text()));
  if (!*detected) {
    return std::unexpected(
        fmt::format("could not detect the format of {}", base::display_path(input)));
  }
  return **detected;
}

// ---- one conversion ---------------------------------------------------------------

ConvertOutcome convert_file(const ConvertRequest& request) {
  return convert_detected(request, detect_input(request.input));
}

ConvertOutcome convert_detected(const ConvertRequest& request, const InputDetection& detected) {
  const ProgressSink& progress = request.progress;

  // A failed detection returns before any progress event is sent.
  if (!detected) return std::unexpected(detected.error());
  const formats::Detection& detection = *detected;
  const std::string format(detection.format);
  progress(ProgressEvent{ProgressEvent::Detected{
      format, std::string(formats::display_text(detection.method))}});

  // The chains are derived only when no direct route serves.
  const Route* route =
      first_route(engine_registry::ENGINE_REGISTRY.direct_routes(), format, request.target);
  if (route == nullptr) {
    if (const auto* chain = first_chain(*engine_registry::ENGINE_REGISTRY, format, request.target)) {
      return convert_chain(request, format, *chain);
    }
    return std::unexpected(
        fmt::format("no route for {} \u2192 {} (not wired yet)", format, request.target));
  }

  progress(ProgressEvent{ProgressEvent::EngineChosen{
      std::string(engine_registry::display_text(route->engine))}});
  // Caveats equal to `kSilentCaveat` are dropped; any other caveat is reported once the engine is
  // chosen.
  if (route->caveat && *route->caveat != kSilentCaveat) {
    progress(ProgressEvent{ProgressEvent::Caveat{std::string(*route->caveat)}});
  }

  const std::string extension = extension_of(*route, request.target);
  // Comic-archive routes skip the converter pack, the manifest and the engine run below.
  if (route->engine == Engine::ComicArchive) {
    const fs::path output = output_path_for(request.output, request.input, extension);
    return convert_comic(format, request.target, request.input, output, request.policy,
                         request.options, request.origin, request.cancel,
                         forward_archive_event(progress));
  }

  auto pack = converter_pack(route->engine);
  if (!pack) return std::unexpected(std::move(pack.error()));

  // The engine's guard process starts while the manifest is read and its signature checked.
  platform::prepare_process_start();
  auto manifest = pack_manager::load_manifest(request.origin);
  // Manifest failures are passed through `mark_pack_error` before they are returned.
  if (!manifest) return std::unexpected(mark_pack_error(std::move(manifest.error())));

  const PackContext context{*manifest, request.options, progress, request.origin};
  auto setup = prepare_engine_packs(context, route->engine, *pack, RouteStep::Direct);
  if (!setup) return std::unexpected(std::move(setup.error()));
  // Narration engines refuse inputs without narratable text, and that check comes only after the
  // packs are ready.
  if (route->engine == Engine::Kokoro) {
    if (auto text = check_narratable_text(request.input, format); !text) {
      return std::unexpected(std::move(text.error()));
    }
  }
  // These are the setup's options, which may carry the speech model's path added during pack
  // preparation.
  common::ConvertOptions& working = setup->options;

  const fs::path output = output_path_for(request.output, request.input, extension);
  // A byte limit only takes effect for lossy targets; for any other target it is ignored and the
  // engine runs once.
  if (working.target_max_bytes && is_lossy_format(request.target)) {
    return convert_to_target_size(*route, setup->pack_dir, request.input, output, request.policy,
                                  working, *working.target_max_bytes, request.cancel, progress);
  }

  // `working` is moved into the run and must not be used after this point.
  scheduler::EngineRun run{*route,          setup->pack_dir, request.input,
                           output,          request.policy, std::move(working),
                           request.cancel,  forward_engine_progress(progress),
                           forward_engine_notes(progress)};
  auto committed = scheduler::run_engine(run);
  // A failed run's `ConvertError` is turned into its display text.
  if (!committed) return std::unexpected(convert_error_text(committed.error()));
  return *committed;
}

}  // namespace vantorix::orchestrator
