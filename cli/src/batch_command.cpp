// The `batch` sub-command: many inputs (paths or file-name patterns) to one recipe, in
// parallel, with a line per event tagged by the input's position, or one JSON record.
#include <mutex>

#include "cli.h"
#include "glob.h"
#include "json_records.h"
#include "pack-manager/pack_manager.h"
#include "recipe.h"
#include "scheduler/scheduler.h"

namespace vantorix::cli {

// Expands the inputs in their given order. Text that is not a pattern is kept as a path exactly as
// typed, without any check that it exists. A pattern is replaced by its matches. A pattern that
// fails is reported on standard error and skipped without ending the command, so the list can come
// back empty.
std::vector<Path> expand_batch_inputs(const std::vector<std::string>& inputs) {
  std::vector<Path> list;
  for (const auto& text : inputs) {
    if (!is_glob_pattern(text)) {
      list.emplace_back(text);
      continue;
    }
    auto matches = glob_paths(text);
    if (!matches) {
      print_err("bad glob `{}`: {}\n", text, matches.error().text());
      continue;
    }
    // Matches go in in the order glob_paths returned them, and nothing is de-duplicated, so a file
    // named by two inputs is converted twice.
    for (auto& path : *matches) list.push_back(std::move(path));
  }
  return list;
}

namespace {

// Workers report at the same time; a line is written whole before the next begins.
std::mutex print_lock;

// Only the two pack events are shortened here; every other job event takes the same text as a
// `convert` line.
std::string batch_job_line(const orchestrator::ProgressEvent& event) {
  using E = orchestrator::ProgressEvent;
  // Shorter than `convert`'s lines: no download percentage and no pack folder.
  if (const auto* downloading = std::get_if<E::Downloading>(&event.value)) {
    return fmt::format("downloading {}…", downloading->pack);
  }
  if (const auto* ready = std::get_if<E::PackReady>(&event.value)) {
    return fmt::format("pack `{}` ready", ready->pack);
  }
  return progress_event_line(event);
}

// `body` with "[index] " in front of each of its lines: an engine's failure detail can run
// over several lines, and each must still tell which input it belongs to.
std::string tagged_lines(std::size_t index, std::string_view body) {
  std::string text;
  while (true) {
    // Worked trace for index 3 and body "a\n\nb\n": it yields "[3] a", then "[3]" with no trailing
    // blank for the empty line, then "[3] b".
    const std::size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    text += line.empty() ? fmt::format("[{}]\n", index) : fmt::format("[{}] {}\n", index, line);
    // The second test stops at a final newline, so a body ending in "\n" adds no extra tagged
    // line; an empty body still yields one line, "[3]".
    if (end == std::string_view::npos || end + 1 == body.size()) return text;
    body.remove_prefix(end + 1);
  }
}

}  // namespace

// Started and Done lines go to standard output. A Job line goes to standard error only when it
// carries a Note. A failure always goes to standard error.
BatchLine batch_event_line(const orchestrator::BatchEvent& event) {
  using B = orchestrator::BatchEvent;
  return std::visit(
      [](const auto& e) -> BatchLine {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, B::Started>) {
          return {fmt::format("[{}] start {}\n", e.index, display_path(e.input))};
        } else if constexpr (std::is_same_v<T, B::Job>) {
          const bool note = std::holds_alternative<orchestrator::ProgressEvent::Note>(e.event.value);
          return {fmt::format("[{}] {}\n", e.index, batch_job_line(e.event)), note};
        } else if constexpr (std::is_same_v<T, B::Done>) {
          return {fmt::format("[{}] done -> {}\n", e.index, display_path(e.output))};
        } else {
          // The whole "failed: ..." text is tagged line by line, so each line of a multi-line
          // message keeps its input's index.
          return {tagged_lines(e.index, fmt::format("failed: {}", e.message)), true};
        }
      },
      event.value);
}

void print_batch_event(orchestrator::BatchEvent event) {
  // The line is formatted before the lock is taken, so the lock covers only the single write.
  const BatchLine line = batch_event_line(event);
  std::lock_guard hold(print_lock);
  if (line.to_stderr) {
    write_stderr(line.text);
  } else {
    write_stdout(line.text);
  }
}

// Used as the sink in JSON mode: only job notes pass, leaving standard output for the final
// record.
void print_batch_note(orchestrator::BatchEvent event) {
  const auto* job = std::get_if<orchestrator::BatchEvent::Job>(&event.value);
  if (job != nullptr && std::holds_alternative<orchestrator::ProgressEvent::Note>(job->event.value)) {
    print_batch_event(std::move(event));
  }
}

void ignore_batch_event(orchestrator::BatchEvent /*event*/) {}

ExitStatus run_batch(BatchArgs args, const std::optional<Path>& db) {
  Path origin = args.origin ? *args.origin : Path(pack_manager::default_pack_origin());
  // Every early failure goes through this lambda and yields EXIT_FAILED; the JSON error record
  // carries no input path, since no single input is at fault.
  auto report = [&](const ErrorRecord& record) {
    if (args.json) {
      print_record(build_error_record(record, std::nullopt));
    } else {
      print_err("{}\n", record.message);
    }
    return EXIT_FAILED;
  };
  auto recipe = resolve_recipe(db, std::move(args.preset), std::move(args.to), std::move(args.lang),
                               std::move(args.enable_pack));
  if (!recipe) return report(recipe.error());

  const std::vector<Path> inputs = expand_batch_inputs(args.inputs);
  // Reached both when no inputs were given and when every pattern failed or matched nothing.
  if (inputs.empty()) return report({"no inputs matched", ErrorCode::NoInputs});

  const scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
  // Held until the function returns, so a vanished reader ends the program during the whole
  // parallel run.
  const EndWhenReaderGone end_when_reader_gone;
  const orchestrator::BatchSink sink = args.json ? orchestrator::BatchSink(print_batch_note)
                                                 : orchestrator::BatchSink(print_batch_event);
  const std::vector<orchestrator::ConvertOutcome> outcomes = orchestrator::run_batch(
      inputs, recipe->target, origin, args.out_dir, args.collision, recipe->options, cancel, sink);

  std::size_t failed = 0;
  // An outcome that converts to false counts as one failed input.
  for (const auto& outcome : outcomes) failed += outcome ? 0 : 1;
  if (args.json) {
    json::Value results = json::Value::array();
    // Inputs and outcomes are paired by index, bounded by the shorter of the two lists.
    for (std::size_t i = 0; i < inputs.size() && i < outcomes.size(); ++i) {
      results.push_back(build_input_result(inputs[i], outcomes[i]));
    }
    json::Value record = json::Value::object();
    record["ok"] = failed == 0;
    record["results"] = std::move(results);
    record["schema"] = 1;
    print_record(record);
  } else {
    // For example, 5 inputs with 2 failures print "batch: 3/5 converted".
    print_out("batch: {}/{} converted\n", inputs.size() - failed, inputs.size());
  }
  return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace vantorix::cli
