// The directory-change notifier on inotify: one thread reads the events and hands each
// batch of changed paths to the handler. When the registered folders are gone, or reading
// fails, the thread lets go of the handler and ends, which tells its owner the watch is over.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"

namespace vantorix::platform {
namespace fs = std::filesystem;

namespace {

// Content, name and attribute changes; IN_ACCESS and IN_OPEN are left out so that reading
// a file (as a conversion does) is never reported as a change.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

std::string errno_text() { return base::IoError::from_errno().text(); }

class InotifyNotifier final : public DirectoryNotifier {
 public:
  InotifyNotifier(Fd inotify, Fd wake, ChangeHandler handler)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyNotifier() override {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  std::expected<void, std::string> watch(const fs::path& folder, bool recursive) override {
    std::lock_guard lock(mutex_);
    recursive_ = recursive;
    auto added = add_watch(folder);
    if (!added) return std::unexpected(std::move(added.error()));
    roots_.insert(*added);
    return {};
  }

 private:
  // Called with `mutex_` held; the watch descriptor.
  std::expected<int, std::string> add_watch(const fs::path& folder) {
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) return std::unexpected(errno_text());
    folders_[wd] = folder;
    if (recursive_) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) (void)add_watch(it->path());
      }
    }
    return wd;
  }

  // The watch is over: the handler (and whatever it holds, such as the only sender of its
  // owner's channel) goes, and the thread ends.
  void end_watch() { handler_ = nullptr; }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler_(std::unexpected(errno_text()));
        return end_watch();
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler_(std::unexpected(errno_text()));
        return end_watch();
      }
      if (n == 0) return end_watch();
      ChangeEvent change;
      bool overflow = false;
      bool roots_gone = false;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
          }
          if (event->mask & IN_IGNORED) {
            // The folder was removed or its file system unmounted: the kernel dropped the watch.
            folders_.erase(event->wd);
            if (roots_.erase(event->wd) != 0 && roots_.empty()) roots_gone = true;
            continue;
          }
          if ((event->mask & IN_MOVE_SELF) && roots_.contains(event->wd)) {
            // Moved away: nothing at the registered path is watched any more. Dropping the
            // watch brings its IN_IGNORED.
            ::inotify_rm_watch(inotify_.get(), event->wd);
            continue;
          }
          auto folder = folders_.find(event->wd);
          if (folder == folders_.end() || event->len == 0) continue;
          const fs::path path = folder->second / event->name;
          if (recursive_ && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
            (void)add_watch(path);
          }
          change.paths.push_back(path);
        }
      }
      if (overflow) handler_(std::unexpected(std::string("the change queue overflowed")));
      if (!change.paths.empty()) handler_(std::move(change));
      if (roots_gone) return end_watch();
    }
  }

  Fd inotify_;
  Fd wake_;
  ChangeHandler handler_;
  std::mutex mutex_;
  std::map<int, fs::path> folders_;
  std::set<int> roots_;  // the watches of the folders given to `watch`
  bool recursive_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<DirectoryNotifier>, std::string> make_directory_notifier(
    ChangeHandler handler) {
  Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify.valid()) return std::unexpected(errno_text());
  return detail::make_directory_notifier_reading(std::move(inotify), std::move(handler));
}

namespace detail {

std::expected<std::unique_ptr<DirectoryNotifier>, std::string> make_directory_notifier_reading(
    Fd events, ChangeHandler handler) {
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(errno_text());
  try {
    return std::make_unique<InotifyNotifier>(std::move(events), std::move(wake), std::move(handler));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start the watch thread: ") + e.what());
  }
}

}  // namespace detail

}  // namespace vantorix::platform
