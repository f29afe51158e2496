// The watch-folder loop: converts every file that is created or changed in one folder,
// once it has been quiet for a while, into the target of a saved preset.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace vantorix::watch {

struct WatchOptions {
  std::vector<std::string> extensions;  // lower case, no dot; empty: every file
  std::uint64_t settle_ms = 400;        // quiet time before a file is converted
  std::uint64_t tick_ms = 100;          // longest wait for a notification
  bool recursive = false;
};

struct WatchEvent {
  struct Watching {
    std::filesystem::path folder;
    std::filesystem::path outputs;
  };
  struct Converted {
    std::filesystem::path input;
    std::filesystem::path output;
    std::vector<std::string> notes = {};  // what the engine said it left out or changed
  };
  struct Skipped {
    std::filesystem::path input;
    std::string message;
  };
  struct Failed {
    std::filesystem::path input;
    std::string message;
  };
  std::variant<Watching, Converted, Skipped, Failed> value;
};

struct WatchError {
  struct Watch {
    std::string text;  // the notifier's own message
  };
  struct Io {
    base::IoError error;
  };
  std::variant<Watch, Io> value;
};

// "watch error: {}" for the notifier's failures; the I/O error's own text otherwise.
std::string fmt_watch_error(const WatchError& error);

// Files waiting to settle: path -> time of the latest change, in ms since the loop began.
struct PendingFiles {
  std::uint64_t settle_ms = 400;
  std::map<std::filesystem::path, std::uint64_t> changed;
};

// Removes every entry quiet for at least `settle_ms` and returns their paths in path order.
std::vector<std::filesystem::path> take_settled_paths(PendingFiles& pending, std::uint64_t now_ms);

using WatchSink = std::function<void(WatchEvent)>;

// What the loop asks of the world, replaceable in tests.
struct WatchServices {
  // Milliseconds on a monotonic clock.
  std::function<std::uint64_t()> now_ms;
  std::function<std::expected<std::unique_ptr<platform::DirectoryNotifier>, std::string>(
      platform::ChangeHandler)>
      make_notifier;
  // Takes a permit for converting `input` to `target`; it is held until the token is dropped.
  std::function<std::shared_ptr<void>(const std::filesystem::path& input, const std::string& target)>
      hold_permit;
  // Converts one settled file into `output`, adding the engine's notes to `notes`; the message
  // of a failure.
  std::function<std::expected<std::filesystem::path, std::string>(
      const std::filesystem::path& input, const std::filesystem::path& output,
      const store::Preset& preset, const std::string& origin, const scheduler::CancelFlag& stop,
      std::vector<std::string>& notes)>
      convert;
};

// The real clock, the inotify notifier, the process-wide permits and `convert_file`.
WatchServices default_watch_services();

// Runs until `stop` is set or the notifier's channel closes. Errors come only before the
// `Watching` event.
std::expected<void, WatchError> run_watch_loop(const std::filesystem::path& folder,
                                               const store::Preset& preset,
                                               const std::string& origin, WatchOptions options,
                                               const scheduler::CancelFlag& stop,
                                               const WatchSink& sink,
                                               const WatchServices& services = default_watch_services());

}  // namespace vantorix::watch
