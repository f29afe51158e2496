#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "scheduler/scheduler.h"

namespace vantorix::scheduler {

using common::ConvertError;

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{20};
// Once a failed engine has ended, how long its standard-error reader may go on. A pipe that
// stays empty this long is held by a process that outlived the engine (a helper that left
// its group): the run reports with the lines gathered so far instead of waiting for it.
constexpr std::chrono::milliseconds READER_QUIET{100};
constexpr std::chrono::milliseconds READER_LIMIT{1000};

bool is_env_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The input as the engine gets it: canonical and absolute when it can be resolved, else as
// given (an input that does not exist is the engine's to report).
std::string input_text(const std::filesystem::path& input) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(input, ec);
  return ec ? input.native() : canonical.native();
}

std::unexpected<ConvertError> fail(ConvertError::EngineFailed failed) {
  return std::unexpected(ConvertError{std::move(failed)});
}

std::unexpected<ConvertError> fail_io(base::IoError error) {
  return std::unexpected(ConvertError{ConvertError::Io{std::move(error)}});
}

}  // namespace

std::vector<std::filesystem::path> writing_folders(const std::filesystem::path& output) {
  std::vector<std::filesystem::path> folders;
  folders.push_back(output.has_parent_path() ? output.parent_path() : std::filesystem::path("."));
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (!ec) folders.push_back(std::move(temp));
  return folders;
}

void apply_engine_env(platform::Invocation& invocation, const common::ConvertOptions& options) {
  if (options.ocr_lang) invocation.set_env("MC_OCR_LANG", *options.ocr_lang);
  if (options.quality) invocation.set_env("MC_QUALITY", fmt::format("{}", *options.quality));
  if (options.resolution) invocation.set_env("MC_RESOLUTION", fmt::format("{}", *options.resolution));
  for (const auto& [key, value] : options.extra) {
    if (is_env_key(key)) invocation.set_env("MC_" + key, value);
  }
}

std::chrono::nanoseconds time_limit_for(const engine_registry::Route& route,
                                        const common::ConvertOptions& options) {
  if (options.timeout) return *options.timeout;
  return route.class_ == engine_registry::RouteWeight::Heavy ? HEAVY_TIME_LIMIT : LIGHT_TIME_LIMIT;
}

std::expected<std::filesystem::path, ConvertError> run_engine(const EngineRun& run) {
  const engine_registry::Route& route = run.route;
  const std::string engine{engine_registry::display_text(route.engine)};
  const auto report = [&](float fraction) {
    if (run.progress) run.progress(fraction);
  };
  report(0.0f);

  auto staged = common::stage_output(run.output);
  if (!staged) return fail_io(staged.error());

  platform::Invocation invocation;
  invocation.program = run.engine_root / std::string_view(route.program);
  for (const auto& arg : route.args) {
    const std::string_view text(arg);
    if (text == "{input}") {
      invocation.args.push_back(input_text(run.input));
    } else if (text == "{output}") {
      invocation.args.push_back(staged->staging_path().native());
    } else {
      invocation.args.emplace_back(text);
    }
  }
  invocation.set_env("QT_QPA_PLATFORM", "offscreen");
  invocation.set_env("SAL_USE_VCLPLUGIN", "svp");
  apply_engine_env(invocation, run.options);
  // The program's own streams are not the engine's: what it writes on standard output would
  // mix with the program's (a JSON record), and it must never wait on the user's input.
  invocation.stdin_mode = platform::StdinMode::Null;
  invocation.pipe_stderr = true;
  invocation.pipe_stdout = route.progress_on_stdout;
  invocation.null_stdout = true;
  // What a wrapper stopped before its own clean-up leaves in its TMPDIR goes with the run.
  invocation.own_temp_dir = true;

  auto process = platform::start_process(invocation);
  if (!process) {
    return fail({engine,
                 fmt::format("failed to spawn {}: {}", base::display_path(invocation.program), process.error().text()),
                 -1});
  }

  // The readers run on their own threads so neither pipe fills up while the engine runs.
  // Neither is joined, and each owns its pipe: a reader still blocked when the run returns
  // ends once the last process holding the write end has gone. The error tail is taken only
  // after a failure, the notes only after a success; an engine that is stopped takes its
  // whole tree, and with it every write end, along.
  auto stderr_tail = std::make_shared<StderrTail>();
  std::optional<ProgressReceiver> fractions;
  try {
    std::thread(read_stderr_tail_into, process->take_stderr(), stderr_tail).detach();
    if (route.progress_on_stdout) {
      auto [sender, receiver] = progress_channel();
      fractions.emplace(std::move(receiver));
      std::thread(read_progress_lines, process->take_stdout(), std::move(sender)).detach();
    }
  } catch (const std::system_error& e) {
    // Without its readers the engine could block on a full pipe: do not let it run.
    (void)process->kill_tree();
    (void)process->wait();
    return fail_io(base::IoError::custom(base::IoErrorKind::Other,
                                         fmt::format("could not start an engine output reader: {}",
                                                     e.code().message())));
  }

  const auto forward_progress = [&] {
    if (!fractions) return;
    for (float fraction : fractions->take_all()) report(fraction);
  };
  const auto stop = [&](ConvertError why) -> std::unexpected<ConvertError> {
    (void)process->kill_tree();
    (void)process->wait();
    return std::unexpected(std::move(why));
  };

  const std::chrono::nanoseconds limit = time_limit_for(route, run.options);
  const auto start = std::chrono::steady_clock::now();
  // The engine writes its output beside the destination and its scratch files in its TMPDIR.
  SpaceWatch space(writing_folders(staged->staging_path()));

  platform::ExitStatus status;
  for (;;) {
    forward_progress();
    if (run.cancel.is_set()) return stop(ConvertError{ConvertError::Canceled{}});
    if (std::chrono::steady_clock::now() - start >= limit) {
      return stop(ConvertError{ConvertError::Timeout{limit}});
    }
    if (auto short_of_space = space.check()) {
      return stop(ConvertError{ConvertError::Io{
          base::IoError::custom(base::IoErrorKind::Other, std::move(*short_of_space))}});
    }
    auto ended = process->try_wait();
    if (!ended) return fail_io(ended.error());
    if (*ended) {
      status = **ended;
      break;
    }
    // Sleeps one poll interval, but wakes as soon as the engine ends.
    process->wait_for_exit(POLL_INTERVAL);
  }
  // The engine and its group have ended, so the progress pipe is at its end: let the reader
  // pass on the lines the engine wrote before it ended, unless a process that outlived the
  // engine holds the pipe.
  if (fractions) (void)fractions->wait_for_sender(READER_QUIET, READER_LIMIT);
  forward_progress();
  fractions.reset();  // fractions sent from now on are dropped

  if (!status.success()) {
    (void)stderr_tail->wait_for_end(READER_QUIET, READER_LIMIT);
    std::string detail = condense_stderr_tail(stderr_tail->text());
    if (detail.empty()) detail = common::format_exit_failure(route.program);
    return fail({engine, std::move(detail), static_cast<std::int32_t>(status.status())});
  }

  report(1.0f);
  auto committed = common::commit_staged_output(std::move(*staged), run.policy);
  if (!committed) return fail_io(committed.error());
  if (committed->skipped()) return std::unexpected(common::skipped_output_error(route));
  // What the engine left out is said only of an output that is there.
  if (run.notes) {
    (void)stderr_tail->wait_for_end(READER_QUIET, READER_LIMIT);
    run.notes(stderr_tail->notes());
  }
  return *committed->path;
}

}  // namespace vantorix::scheduler
