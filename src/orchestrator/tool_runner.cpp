// The runner shared by the archive and comic wrapper programs: no time limit and no reader
// threads; the calling thread polls the child and drains its standard error as it goes. How
// each program's run ended is worded from one table of texts.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "orchestrator/flow_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
// After the child has ended, how long a silent pipe is given before it counts as done
// (a process the child left behind may still hold it), and how long the draining may go on
// at most (such a process may keep writing).
constexpr int kDrainGraceMs = 100;
constexpr std::chrono::milliseconds kDrainLimit{1000};

// Reads what the pipe holds now into `out`, stopping at `until`. False once the pipe has
// reached its end or failed; what was read stays.
bool drain_available(int fd, scheduler::LineTail& out,
                     std::chrono::steady_clock::time_point until =
                         std::chrono::steady_clock::time_point::max()) {
  char buffer[8192];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void drain_to_end(int fd, scheduler::LineTail& out) {
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (drain_available(fd, out, until)) {
    if (std::chrono::steady_clock::now() >= until) return;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kDrainGraceMs);
    if (ready == 0) return;
    if (ready < 0 && errno != EINTR) return;
  }
}

// How each wrapper program's end is worded.
struct ToolTexts {
  std::string_view name;      // the subject of its messages, before the caller's action
  std::string_view canceled;  // the whole message when canceled; empty: "{subject} canceled"
  std::string_view hint;      // after "{subject} failed" and a dash, when it wrote no error text
  bool exit_3_succeeds;       // the PDF tools exit with 3 when they succeeded with warnings
};

constexpr std::array<ToolTexts, 5> kToolTexts{{
    {"archive", "",
     "the archive may be encrypted (wrong/no password), corrupt, or an unsupported format", false},
    {"pdf", "", "the PDF may be encrypted (wrong/no password), corrupt, or otherwise unreadable",
     true},
    {"rendering a page", "comic conversion canceled",
     "the PDF may be encrypted, corrupt, or have no renderable pages", false},
    {"building the EPUB", "comic conversion canceled",
     "one of the pages may be an image format the EPUB writer can't embed", false},
    {"converting a page", "comic conversion canceled", "the page picture may be corrupt",
     false},
}};

const ToolTexts& texts_of(WrapperTool tool) {
  switch (tool) {
    case WrapperTool::Archive: return kToolTexts[0];
    case WrapperTool::Pdf: return kToolTexts[1];
    case WrapperTool::RenderPage: return kToolTexts[2];
    case WrapperTool::BuildEpub: return kToolTexts[3];
    case WrapperTool::ConvertPage: return kToolTexts[4];
  }
  return kToolTexts[0];
}

// The last lines of the wrapper's error output, for its messages: its lines stay lines,
// every other control character is shown escaped.
std::string error_text_of(scheduler::LineTail& tail) {
  tail.finish();
  return base::escape_controls(base::trim(tail.text()), base::LineFeeds::Keep);
}

thread_local const WholeFlowLimit* innermost_flow_limit = nullptr;

}  // namespace

WholeFlowLimit::WholeFlowLimit(std::chrono::nanoseconds limit, std::string message,
                               std::vector<fs::path> writes_to)
    : deadline_(std::chrono::steady_clock::now() + limit),
      message_(std::move(message)),
      writes_to_(std::move(writes_to)),
      outer_(innermost_flow_limit) {
  if (outer_ != nullptr) {
    if (outer_->deadline_ < deadline_) {
      deadline_ = outer_->deadline_;
      message_ = outer_->message_;
    }
    writes_to_.insert(writes_to_.end(), outer_->writes_to_.begin(), outer_->writes_to_.end());
  }
  innermost_flow_limit = this;
}

WholeFlowLimit::~WholeFlowLimit() { innermost_flow_limit = outer_; }

const WholeFlowLimit* current_flow_limit() { return innermost_flow_limit; }

ToolEnd run_tool_to_end(platform::Invocation command, const scheduler::CancelFlag& cancel,
                        const ToolBounds& bounds) {
  const WholeFlowLimit* flow_limit = current_flow_limit();
  if (flow_limit != nullptr && flow_limit->passed()) return ToolStopped{flow_limit->message()};
  std::vector<fs::path> watched = bounds.writes_to;
  if (flow_limit != nullptr) {
    watched.insert(watched.end(), flow_limit->writes_to().begin(), flow_limit->writes_to().end());
  }
  std::error_code temp_ec;
  fs::path temp = fs::temp_directory_path(temp_ec);
  if (!temp_ec) watched.push_back(std::move(temp));
  scheduler::SpaceWatch space(watched);

  command.stdin_mode = platform::StdinMode::Null;
  command.pipe_stdout = false;
  command.null_stdout = true;  // the program's own output is not the tool's
  command.pipe_stderr = true;
  // What a wrapper stopped before its own clean-up leaves in its TMPDIR goes with the run.
  command.own_temp_dir = true;
  auto started = platform::start_process(command);
  if (!started) return ToolLaunchFailed{std::move(started.error())};
  platform::Process child = std::move(*started);

  platform::Fd stderr_pipe = child.take_stderr();
  bool stderr_open = stderr_pipe.valid();
  if (stderr_open) {
    const int flags = ::fcntl(stderr_pipe.get(), F_GETFL);
    stderr_open = flags >= 0 && ::fcntl(stderr_pipe.get(), F_SETFL, flags | O_NONBLOCK) == 0;
  }
  // Only the last lines are kept, so that a tool that writes without end costs no memory.
  scheduler::LineTail error_tail;

  const auto stop = [&child]() {
    (void)child.kill_tree();
    (void)child.wait();
  };
  while (true) {
    if (cancel.is_set()) {
      stop();
      return ToolCanceled{};
    }
    if (flow_limit != nullptr && flow_limit->passed()) {
      stop();
      return ToolStopped{flow_limit->message()};
    }
    if (auto short_of_space = space.check()) {
      stop();
      return ToolStopped{std::move(*short_of_space)};
    }
    if (bounds.write_limit && space.used_since_start() > *bounds.write_limit) {
      stop();
      return ToolStopped{bounds.past_write_limit};
    }
    auto ended = child.try_wait();
    if (!ended) return ToolWaitFailed{std::move(ended.error())};
    if (*ended) {
      if (stderr_open) drain_to_end(stderr_pipe.get(), error_tail);
      return ToolExited{**ended, error_text_of(error_tail)};
    }
    if (stderr_open) {
      // Waking on output keeps a chatty child from blocking on a full pipe.
      // Bounded, so that a child that never stops writing still sees its cancel served.
      stderr_open = drain_available(stderr_pipe.get(), error_tail,
                                    std::chrono::steady_clock::now() + kPollInterval);
      pollfd entry{stderr_pipe.get(), POLLIN, 0};
      if (stderr_open) ::poll(&entry, 1, static_cast<int>(kPollInterval.count()));
    } else {
      child.wait_for_exit(kPollInterval);
    }
  }
}

ToolResult run_wrapper_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                            WrapperTool tool, std::string_view action, const ToolBounds& bounds) {
  const ToolTexts& texts = texts_of(tool);
  const std::string subject =
      action.empty() ? std::string(texts.name) : fmt::format("{} {}", texts.name, action);
  ToolEnd end = run_tool_to_end(std::move(command), cancel, bounds);
  if (auto* stopped = std::get_if<ToolStopped>(&end)) {
    return std::unexpected(fmt::format("{}: {}", subject, stopped->message));
  }
  if (auto* launch = std::get_if<ToolLaunchFailed>(&end)) {
    return std::unexpected(fmt::format("failed to launch {}: {}", subject, launch->error.text()));
  }
  if (std::holds_alternative<ToolCanceled>(end)) {
    if (!texts.canceled.empty()) return std::unexpected(std::string(texts.canceled));
    return std::unexpected(fmt::format("{} canceled", subject));
  }
  if (auto* wait = std::get_if<ToolWaitFailed>(&end)) return std::unexpected(wait->error.text());
  const platform::ExitStatus status = std::get<ToolExited>(end).status;
  std::string& error_text = std::get<ToolExited>(end).error_text;
  if (status.success() || (texts.exit_3_succeeds && status.signal == 0 && status.code == 3)) {
    return std::move(error_text);
  }
  if (!error_text.empty()) {
    return std::unexpected(fmt::format("{} failed: {}", subject, error_text));
  }
  return std::unexpected(fmt::format("{} failed \u2014 {}", subject, texts.hint));
}

}  // namespace vantorix::orchestrator
