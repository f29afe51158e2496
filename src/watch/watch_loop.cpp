/*
 * Watches one folder and converts each file in it once that file has stopped changing.
 * `run_watch_loop` resolves the watched and output folders and creates the output folder. It then
 * builds a notifier whose handler pushes change batches into a ChangeChannel from the notifier's
 * thread. Each turn of the loop waits up to `tick_ms` for a batch and stamps every accepted path
 * with the current time in PendingFiles. It then converts each path whose stamp is old enough,
 * holding a permit for the conversion and reporting a Converted, Skipped or Failed event. The loop
 * ends when the stop flag is set or when the last copy of the handler is destroyed, which closes
 * the channel.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/base.h"
#include "common/common.h"
#include "engine-registry/engine_registry.h"
#include "orchestrator/orchestrator.h"
#include "watch/watch.h"

namespace vantorix::watch {
namespace fs = std::filesystem;

namespace {

// An unbounded channel from the notifier's thread to the loop. It closes when the
// notifier (its only sender) is gone.
class ChangeChannel {
 public:
  // When items are queued, Item is returned even after close, so batches sent before the close are
  // still delivered before Closed.
  enum class Wait { Item, Timeout, Closed };

  void send(platform::ChangeResult result) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(result));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The predicate makes spurious wakeups harmless. Timeout means the deadline passed with nothing
  // queued and the channel still open.
  Wait receive(std::chrono::milliseconds timeout, platform::ChangeResult& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::Item;
    }
    return closed_ ? Wait::Closed : Wait::Timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::ChangeResult> items_;
  bool closed_ = false;
};

// `fs::canonical` fails on a path that does not exist, and in that case the path is kept exactly
// as given.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The output folder's components are a prefix of the path's (the folder itself included).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Paths are compared component by component, so "/w/converted2" does not lie inside
  // "/w/converted" even though it starts with the same text. `path` is compared as given, without
  // being canonicalised.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool should_watch(const fs::path& path, const fs::path& outputs, const WatchOptions& options) {
  if (lies_inside(path, outputs)) return false;
  std::error_code ec;
  // A path that is missing, unreadable or not a regular file is rejected, so deleted files and
  // folders never become pending.
  if (!fs::is_regular_file(path, ec)) return false;
  const std::string name = path.filename().native();
  if (!base::is_valid_utf8(name)) return false;
  // Names that start with a dot or end in '~' are always skipped.
  if (name.starts_with('.') || name.ends_with('~')) return false;
  if (!options.extensions.empty()) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    // The extension is the text after the last dot, lowercased before it is compared. For example,
    // "upper.XYZ" matches "xyz", while "archive" has no dot and fails whenever a list is given.
    const std::string extension = base::ascii_lowercase(name.substr(dot + 1));
    bool listed = false;
    for (const auto& wanted : options.extensions) listed = listed || wanted == extension;
    if (!listed) return false;
  }
  return true;
}

// The output's path: the rendered name with its last dotted part replaced by the target id.
fs::path output_path_for(const fs::path& input, const fs::path& outputs, const store::Preset& preset) {
  const std::string file_name = input.filename().native();
  const auto dot = file_name.rfind('.');
  // The stem ends before the last dot: "report.final.docx" gives "report.final".
  const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  std::string name = common::render_output_name(preset.naming, base::utf8_lossy(stem), std::nullopt,
                                                std::chrono::system_clock::now());
  const auto name_dot = name.rfind('.');
  // The rendered name loses everything from its last dot onwards, so "report.final" becomes
  // "report" and the output is "report.pdf".
  if (name_dot != std::string::npos) name.erase(name_dot);
  return outputs / (name + "." + preset.target_fmt);
}

}  // namespace

std::string fmt_watch_error(const WatchError& error) {
  if (const auto* watch = std::get_if<WatchError::Watch>(&error.value)) {
    return "watch error: " + watch->text;
  }
  // The variant has just two alternatives, so anything other than Watch is Io.
  return std::get<WatchError::Io>(error.value).error.text();
}

// The map is ordered by path, which puts the result in path order. For example, with settle_ms 400
// and entries a@0, b@100 and c@500, calling at 500 gives ages 500, 400 and 0, so a and b are taken
// and c stays. The age is 0 when a stamp is later than now.
std::vector<fs::path> take_settled_paths(PendingFiles& pending, std::uint64_t now_ms) {
  std::vector<fs::path> settled;
  for (auto it = pending.changed.begin(); it != pending.changed.end();) {
    const std::uint64_t age = now_ms > it->second ? now_ms - it->second : 0;
    if (age >= pending.settle_ms) {
      settled.push_back(it->first);
      it = pending.changed.erase(it);
    } else {
      ++it;
    }
  }
  return settled;
}

WatchServices default_watch_services() {
  WatchServices services;
  // The clock counts from the moment these services are made, not from the first tick.
  const auto start = std::chrono::steady_clock::now();
  services.now_ms = [start] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  };
  services.make_notifier = platform::make_directory_notifier;
  services.hold_permit = [](const fs::path& input, const std::string& target) -> std::shared_ptr<void> {
    auto& pools = scheduler::PERMIT_POOLS();
    const bool heavy = orchestrator::route_is_heavy(*engine_registry::ENGINE_REGISTRY, input, target);
    // The guard is owned through a shared_ptr<void> that still runs PermitGuard's destructor. The
    // permit therefore goes back to its pool, heavy or light, when the last copy of the token is
    // dropped.
    return std::make_shared<scheduler::PermitGuard>(heavy ? pools.heavy : pools.light);
  };
  services.convert = [](const fs::path& input, const fs::path& output, const store::Preset& preset,
                        const std::string& origin, const scheduler::CancelFlag& stop,
                        std::vector<std::string>& notes) -> std::expected<fs::path, std::string> {
    orchestrator::ConvertRequest request;
    request.input = input;
    request.target = preset.target_fmt;
    request.origin = origin;
    request.output = output;
    request.policy = common::CollisionPolicy::Suffix;
    request.options = preset.options;
    request.cancel = stop;
    // `notes` is captured by reference and belongs to the caller, which keeps it alive for the
    // whole call. Only Note events are kept.
    request.progress = [&notes](orchestrator::ProgressEvent event) {
      if (auto* note = std::get_if<orchestrator::ProgressEvent::Note>(&event.value)) {
        notes.push_back(std::move(note->text));
      }
    };
    return orchestrator::convert_file(request);
  };
  return services;
}

std::expected<void, WatchError> run_watch_loop(const fs::path& folder, const store::Preset& preset,
                                               const std::string& origin, WatchOptions options,
                                               const scheduler::CancelFlag& stop,
                                               const WatchSink& sink,
                                               const WatchServices& services) {
  const fs::path watched = canonical_or_same(folder);
  // Text that is empty or only whitespace after trimming selects the default folder, "converted"
  // inside the watched folder.
  const std::string out_dir(base::trim(base::utf8_lossy(preset.out_dir)));
  fs::path outputs = out_dir.empty() ? watched / "converted" : fs::path(out_dir);
  std::error_code ec;
  fs::create_directories(outputs, ec);
  // If creating the folder fails, for example because a file stands where a folder must go, an Io
  // error is returned before any event is sent.
  if (ec) return std::unexpected(WatchError{WatchError::Io{base::IoError::from_error_code(ec)}});
  // The folder is canonicalised only after it exists, so that `lies_inside` compares resolved
  // components.
  outputs = canonical_or_same(outputs);

  // The notifier's handler is the channel's only sender: once the notifier has let go of
  // every copy of it, the channel closes.
  auto channel = std::make_shared<ChangeChannel>();
  // All copies of the handler share one token, so the channel closes exactly once, when the last
  // copy is destroyed.
  struct SenderToken {
    explicit SenderToken(std::shared_ptr<ChangeChannel> c) : channel(std::move(c)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() { channel->close(); }
    std::shared_ptr<ChangeChannel> channel;
  };
  auto token = std::make_shared<SenderToken>(channel);
  auto notifier = services.make_notifier(
      [token](platform::ChangeResult result) { token->channel->send(std::move(result)); });
  // Once the loop drops its own reference, only the notifier's copies of the handler keep the
  // channel open.
  token.reset();
  if (!notifier) return std::unexpected(WatchError{WatchError::Watch{notifier.error()}});
  if (auto registered = (*notifier)->watch(watched, options.recursive); !registered) {
    return std::unexpected(WatchError{WatchError::Watch{registered.error()}});
  }
  // Every early return above comes before this call, so a start failure never produces an event.
  sink(WatchEvent{WatchEvent::Watching{watched, outputs}});

  PendingFiles pending{options.settle_ms, {}};
  while (!stop.is_set()) {
    // The placeholder is only read when receive returns Item, which overwrites it first.
    platform::ChangeResult item = std::unexpected(std::string());
    const auto waited = channel->receive(std::chrono::milliseconds(options.tick_ms), item);
    if (waited == ChangeChannel::Wait::Closed) break;
    // Batches that carry a notifier error are ignored and the loop keeps running.
    if (waited == ChangeChannel::Wait::Item && item) {
      for (const fs::path& path : item->paths) {
        // A new change re-stamps the path, so a burst of changes is converted once, `settle_ms`
        // after its last change. The clock is read once for each accepted path.
        if (should_watch(path, outputs, options)) pending.changed[path] = services.now_ms();
      }
    }
    // Settled paths are collected after every wait, timeouts included, so a file settles even when
    // no further notifications come.
    for (const fs::path& input : take_settled_paths(pending, services.now_ms())) {
      // Paths taken here have already left `pending`, so a stop abandons them rather than keeping
      // them for later.
      if (stop.is_set()) break;
      // `target_fmt` becomes the output's extension, and a separator in it would place the output
      // under another folder. Each file is therefore reported as Failed.
      if (preset.target_fmt.find_first_of("/\\") != std::string::npos) {
        sink(WatchEvent{WatchEvent::Failed{
            input, "the preset's target `" + preset.target_fmt + "` cannot be used as a file extension"}});
        continue;
      }
      // The permit is held until the event has been reported.
      std::shared_ptr<void> permit = services.hold_permit(input, preset.target_fmt);
      std::vector<std::string> notes;
      auto converted = services.convert(input, output_path_for(input, outputs, preset), preset,
                                        origin, stop, notes);
      if (converted) {
        sink(WatchEvent{WatchEvent::Converted{input, *converted, std::move(notes)}});
      } else if (converted.error().find("no route for") != std::string::npos) {
        sink(WatchEvent{WatchEvent::Skipped{input, converted.error()}});
      } else {
        sink(WatchEvent{WatchEvent::Failed{input, converted.error()}});
      }
    }
  }
  // Success is returned on stop or close, even when files are still pending; those files are
  // dropped unconverted.
  return {};
}

}  // namespace vantorix::watch
