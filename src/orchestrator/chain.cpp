#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/base.h"
#include "orchestrator/conversion_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;
using engine_registry::Engine;
using engine_registry::Route;

namespace {

// A hop reports no downloads, and its language and model failures are not wrapped.
std::expected<EngineSetup, std::string> prepare_hop(const PackContext& context, const Route& hop) {
  auto pack = converter_pack(hop.engine);
  if (!pack) return std::unexpected(std::move(pack.error()));
  return prepare_engine_packs(context, hop.engine, *pack, RouteStep::ChainHop);
}

std::string hop_error(std::string_view from, std::string_view to, const Route& hop,
                      const common::ConvertError& error) {
  return fmt::format("{} \u2192 {} ({}): {}", from, to, engine_registry::display_text(hop.engine),
                     convert_error_text(error));
}

// `text` with every `from` made `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The second step's notes as the user reads them: its input is the chain's own intermediate
// file, so where a note names it (by its path, as the step was given it, or by its name), the
// user's file `to` is named instead.
scheduler::NoteFn gather_second_step_notes(scheduler::EngineNotes& notes, const fs::path& intermediate,
                                    const fs::path& to) {
  return [&notes, intermediate, to](scheduler::EngineNotes step) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(intermediate, ec);
    const std::string shown_to = base::display_path(to.filename());
    for (const std::string& note : step.kept()) {
      std::string text = note;
      if (!ec) text = replaced(std::move(text), base::path_text(canonical), base::display_path(to));
      text = replaced(std::move(text), base::path_text(intermediate), base::display_path(to));
      notes.add(replaced(std::move(text), base::path_text(intermediate.filename()), shown_to));
    }
    notes.add_unkept(step.unkept());
  };
}

// Removes the intermediate file and the chain folder when nothing else is in it; failures
// ignored. What else is there goes as a leftover once this program has ended.
void remove_chain_files(const fs::path& intermediate, platform::MarkedFolder& chain_folder) {
  std::error_code ec;
  fs::remove(intermediate, ec);
  chain_folder.remove_if_empty();
}

}  // namespace

ConvertOutcome convert_chain(const ConvertRequest& request, std::string_view format,
                             const engine_registry::ChainRoute& chain) {
  const auto& registry = *engine_registry::ENGINE_REGISTRY;
  const ProgressSink& progress = request.progress;

  const Route* hop1 = first_route(registry, format, chain.via);
  if (hop1 == nullptr) {
    return std::unexpected(fmt::format("chain hop {} \u2192 {} is not wired", format, chain.via));
  }
  const Route* hop2 = first_route(registry, chain.via, chain.target);
  if (hop2 == nullptr) {
    return std::unexpected(
        fmt::format("chain hop {} \u2192 {} is not wired", chain.via, chain.target));
  }
  progress(ProgressEvent{ProgressEvent::EngineChosen{
      fmt::format("{} \u2192 {}", engine_registry::display_text(hop1->engine),
                  engine_registry::display_text(hop2->engine))}});
  if (chain.caveat) progress(ProgressEvent{ProgressEvent::Caveat{std::string(*chain.caveat)}});

  auto manifest = pack_manager::load_manifest(request.origin);
  if (!manifest) return std::unexpected(mark_pack_error(std::move(manifest.error())));
  const PackContext context{*manifest, request.options, progress, request.origin};

  auto setup1 = prepare_hop(context, *hop1);
  if (!setup1) return std::unexpected(std::move(setup1.error()));

  auto chain_folder = make_flow_folder("chain");
  if (!chain_folder) {
    return std::unexpected(fmt::format("chain scratch dir: {}", chain_folder.error().text()));
  }
  const fs::path intermediate =
      chain_folder->path() / fmt::format("step1.{}", hop1->output_ext.value_or(chain.via));

  scheduler::EngineRun run1{*hop1,
                            setup1->pack_dir,
                            request.input,
                            intermediate,
                            common::CollisionPolicy::Overwrite,
                            setup1->options,
                            request.cancel,
                            first_hop_progress(progress)};
  // Each step's notes are told once the chain's output is there, the first step's first, and
  // as many in all as one engine's.
  scheduler::EngineNotes notes;
  run1.notes = [&notes](scheduler::EngineNotes step) { notes.add(step); };
  // The whole chain has the time of its longer step: the second step gets what the first
  // left of it (the request's own limit, when it sets one, holds for the whole).
  const std::chrono::nanoseconds whole_limit =
      request.options.timeout.value_or(std::max(scheduler::time_limit_for(*hop1, request.options),
                                                scheduler::time_limit_for(*hop2, request.options)));
  const auto chain_start = std::chrono::steady_clock::now();
  run1.options.timeout = std::min(whole_limit, scheduler::time_limit_for(*hop1, run1.options));
  auto step1 = scheduler::run_engine(run1);
  if (!step1) {
    // Nothing useful is left behind: the folder holds no committed file.
    remove_chain_files(intermediate, *chain_folder);
    return std::unexpected(hop_error(format, chain.via, *hop1, step1.error()));
  }

  if (hop2->engine == Engine::Kokoro) {
    if (auto text = check_narratable_text(intermediate, format); !text) {
      remove_chain_files(intermediate, *chain_folder);
      return std::unexpected(std::move(text.error()));
    }
  }

  auto setup2 = prepare_hop(context, *hop2);
  if (!setup2) {
    remove_chain_files(intermediate, *chain_folder);
    return std::unexpected(std::move(setup2.error()));
  }

  const std::string extension(hop2->output_ext.value_or(chain.target));
  const fs::path output = output_path_for(request.output, request.input, extension);
  scheduler::EngineRun run2{*hop2,          setup2->pack_dir, intermediate,
                            output,         request.policy,   setup2->options,
                            request.cancel, second_hop_progress(progress)};
  run2.notes = gather_second_step_notes(notes, intermediate, request.input);
  const auto left = whole_limit - (std::chrono::steady_clock::now() - chain_start);
  if (left <= std::chrono::nanoseconds::zero()) {
    remove_chain_files(intermediate, *chain_folder);
    return std::unexpected(hop_error(chain.via, chain.target, *hop2,
                                     common::ConvertError{common::ConvertError::Timeout{whole_limit}}));
  }
  run2.options.timeout = std::min<std::chrono::nanoseconds>(
      left, scheduler::time_limit_for(*hop2, run2.options));
  auto step2 = scheduler::run_engine(run2);
  remove_chain_files(intermediate, *chain_folder);
  if (!step2) return std::unexpected(hop_error(chain.via, chain.target, *hop2, step2.error()));
  // A drawing's chain to a PDF passes through a picture: the PDF could hold the drawing's text
  // and shapes, but holds its pixels, which neither step's wrapper can tell.
  if (format == "svg" && chain.target == "pdf" && chain.via != "pdf") {
    notes.add(fmt::format("drew `{}` as a picture of pixels on its way to pdf: its text and shapes are pixels in "
                          "the PDF (no route here keeps a drawing's text and shapes in a PDF)",
                          base::display_path(request.input.filename())));
  }
  forward_engine_notes(progress)(std::move(notes));
  return *step2;
}

}  // namespace vantorix::orchestrator
