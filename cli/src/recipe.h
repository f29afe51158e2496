// What `convert`, `batch` and `watch` share: the recipe (target and options) of a
// conversion, the preset store as the command line reaches it, and the printers of
// progress and batch events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "json_records.h"
#include "orchestrator/orchestrator.h"
#include "store/store.h"

namespace vantorix::cli {

// ---- recipes and presets --------------------------------------------------------------

struct Recipe {
  std::string target;  // unchecked: a wrong one fails inside the conversion
  common::ConvertOptions options;
};

// `preset` wins over `to` (and then `lang` and `enable_pack` are ignored); neither gives
// "specify a target with --to or a recipe with --preset" (bad-usage).
std::expected<Recipe, ErrorRecord> resolve_recipe(const std::optional<Path>& db,
                                                  std::optional<std::string> preset,
                                                  std::optional<std::string> to,
                                                  std::optional<std::string> lang,
                                                  std::vector<std::string> enable_pack);

// The database `db` names, or the default one; a new connection per call.
std::expected<store::Store, ErrorRecord> open_cli_store(const std::optional<Path>& db);
// Every preset in name order; the store is closed again before returning.
std::expected<std::vector<store::Preset>, ErrorRecord> load_presets(const std::optional<Path>& db);
// The preset of exactly that name; "no preset named `{}`" (bad-usage) when there is none.
std::expected<store::Preset, ErrorRecord> find_preset(const std::optional<Path>& db,
                                                      const std::string& name);

// ---- progress -------------------------------------------------------------------------

// The line `convert` prints for one event, without its line end.
std::string progress_event_line(const orchestrator::ProgressEvent& event);
// Every event on standard output but notes, which go to standard error.
void print_progress_event(orchestrator::ProgressEvent event);
// Notes only (for --json).
void print_progress_note(orchestrator::ProgressEvent event);
void ignore_progress_event(orchestrator::ProgressEvent event);

// ---- batches --------------------------------------------------------------------------

// The texts of `batch` in order, patterns searched; a rejected pattern writes
// "bad glob `{}`: {}" to standard error and adds nothing.
std::vector<Path> expand_batch_inputs(const std::vector<std::string>& inputs);

// The line of one batch event, "[index] ...", with its line end; `Failed` and notes go to
// standard error, each line of a failure message that runs over several tagged with its index.
struct BatchLine {
  std::string text;
  bool to_stderr = false;
};
BatchLine batch_event_line(const orchestrator::BatchEvent& event);

// One line per event (`batch_event_line`). Safe from many
// threads: each line is written whole under one lock.
void print_batch_event(orchestrator::BatchEvent event);
// Notes only (for --json).
void print_batch_note(orchestrator::BatchEvent event);
void ignore_batch_event(orchestrator::BatchEvent event);

}  // namespace vantorix::cli
