// The `convert` sub-command: one file to a target or a saved preset's recipe, with a line
// per progress event or one JSON result.

#include "cli.h"
#include "json_records.h"
#include "pack-manager/pack_manager.h"
#include "recipe.h"
#include "scheduler/scheduler.h"

namespace vantorix::cli {

// A preset wins over --to. When a preset is given, --lang and --enable-pack are ignored and the
// preset's stored options are used instead. With neither a preset nor --to, the result is a
// BadUsage error.
std::expected<Recipe, ErrorRecord> resolve_recipe(const std::optional<Path>& db,
                                                  std::optional<std::string> preset,
                                                  std::optional<std::string> to,
                                                  std::optional<std::string> lang,
                                                  std::vector<std::string> enable_pack) {
  if (preset) {
    auto found = find_preset(db, *preset);
    // A failed lookup's error record, for example one from an unknown preset name, is passed on
    // unchanged.
    if (!found) return std::unexpected(std::move(found.error()));
    return Recipe{std::move(found->target_fmt), std::move(found->options)};
  }
  if (to) {
    // The options start from their defaults; only the OCR language and the opted-in packs come
    // from the command line.
    Recipe recipe{std::move(*to), {}};
    recipe.options.ocr_lang = std::move(lang);
    recipe.options.enabled_optin = std::move(enable_pack);
    return recipe;
  }
  return std::unexpected(
      ErrorRecord{"specify a target with --to or a recipe with --preset", ErrorCode::BadUsage});
}

std::string progress_event_line(const orchestrator::ProgressEvent& event) {
  using E = orchestrator::ProgressEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Detected>) {
          return fmt::format("detected: {} ({})", e.format, e.method);
        } else if constexpr (std::is_same_v<T, E::EngineChosen>) {
          return fmt::format("engine: {}", e.name);
        } else if constexpr (std::is_same_v<T, E::Caveat>) {
          return fmt::format("⚠ caveat: {}", e.text);
        } else if constexpr (std::is_same_v<T, E::Note>) {
          return fmt::format("note: {}", e.text);
        } else if constexpr (std::is_same_v<T, E::Downloading>) {
          // With an unknown or zero total no percentage is shown, which also avoids dividing by
          // zero. For example, done 512 of total 1024 gives "downloading p: 50%".
          if (e.total && *e.total != 0) {
            const double percent = static_cast<double>(e.done) / static_cast<double>(*e.total) * 100;
            return fmt::format("downloading {}: {}%", e.pack, percent_text(percent));
          }
          return fmt::format("downloading {}…", e.pack);
        } else if constexpr (std::is_same_v<T, E::PackReady>) {
          return fmt::format("pack `{}` ready at {}", e.pack, display_path(e.path));
        } else {
          // A fraction of 0.5 is shown as "progress: 50%".
          const float percent = e.fraction * 100.0f;  // single precision, as the engine reports it
          return fmt::format("progress: {}%", percent_text(percent));
        }
      },
      event.value);
}

// A note says what the finished output lacks: it goes with the errors, on standard error, in
// every mode (standard output may be a JSON record).
void print_progress_event(orchestrator::ProgressEvent event) {
  if (std::holds_alternative<orchestrator::ProgressEvent::Note>(event.value)) {
    write_stderr(progress_event_line(event) + "\n");
  } else {
    write_stdout(progress_event_line(event) + "\n");
  }
}

void print_progress_note(orchestrator::ProgressEvent event) {
  // Used as the sink in JSON mode: only notes are printed, on standard error, so standard output
  // carries just the record.
  if (std::holds_alternative<orchestrator::ProgressEvent::Note>(event.value)) print_progress_event(std::move(event));
}

void ignore_progress_event(orchestrator::ProgressEvent /*event*/) {}

ExitStatus run_convert(ConvertArgs args, const std::optional<Path>& db) {
  // Without --origin, the default pack origin is used.
  Path origin = args.origin ? *args.origin : Path(pack_manager::default_pack_origin());
  auto recipe = resolve_recipe(db, std::move(args.preset), std::move(args.to), std::move(args.lang),
                               std::move(args.enable_pack));
  if (!recipe) {
    if (args.json) {
      // Unlike `batch`, the error record names the input, since there is only one.
      print_record(build_error_record(recipe.error(), args.input));
    } else {
      print_err("{}\n", recipe.error().message);
    }
    return EXIT_FAILED;
  }

  orchestrator::ConvertRequest request;
  request.input = args.input;
  request.target = std::move(recipe->target);
  request.origin = std::move(origin);
  request.output = std::move(args.out);
  request.policy = args.collision;
  request.options = std::move(recipe->options);
  // Each run gets a cancel flag of its own.
  request.cancel = scheduler::new_cancel_flag();
  request.progress = args.json ? orchestrator::ProgressSink(print_progress_note)
                               : orchestrator::ProgressSink(print_progress_event);
  const orchestrator::ConvertOutcome outcome = orchestrator::convert_file(request);

  if (args.json) {
    // In JSON mode both success and failure produce a result record through build_input_result,
    // with "schema" set to 1.
    json::Value result = build_input_result(args.input, outcome);
    result["schema"] = 1;
    print_record(result);
  } else if (outcome) {
    print_out("wrote {}\n", display_path(*outcome));
  } else {
    print_err("convert failed: {}\n", outcome.error());
  }
  // The exit status depends only on the outcome, in both output modes.
  return outcome ? EXIT_OK : EXIT_FAILED;
}

}  // namespace vantorix::cli
