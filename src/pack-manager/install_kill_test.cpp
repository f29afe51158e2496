// An installing process killed at any point leaves no version folder that counts as
// installed, and a later installation succeeds and removes what the killed one left; one
// ended by SIGTERM leaves nothing at all.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "pack-manager/install_internal.h"
#include "pack-manager/pack_manager.h"
#include "pack-manager/test_archives.h"
#include "platform/leftovers_test_support.h"
#include "platform/platform.h"

namespace vantorix::pack_manager {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// Tells the parent over `fd` that the chosen point is reached, then waits to be killed.
[[noreturn]] void signal_and_wait(int fd) {
  char c = 1;
  (void)!::write(fd, &c, 1);
  while (true) ::pause();
}

class ArtifactFetcher : public Fetcher {
 public:
  explicit ArtifactFetcher(Bytes bytes) : bytes_(std::move(bytes)) {}
  PackResult<Bytes> fetch(std::string_view, ByteCeiling) const override { return bytes_; }

 private:
  Bytes bytes_;
};

// Writes half of the artifact, then stops for good.
class StoppingFetcher : public Fetcher {
 public:
  StoppingFetcher(Bytes bytes, int fd) : bytes_(std::move(bytes)), fd_(fd) {}
  PackResult<Bytes> fetch(std::string_view, ByteCeiling) const override { return bytes_; }
  PackResult<std::string> download_to_file(std::string_view, const fs::path& dest,
                                           const FetchProgress&, ByteCeiling) const override {
    std::ofstream(dest, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<long>(bytes_.size() / 2));
    signal_and_wait(fd_);
  }

 private:
  Bytes bytes_;
  int fd_;
};

class FailingFetcher : public Fetcher {
 public:
  PackResult<Bytes> fetch(std::string_view, ByteCeiling) const override {
    return std::unexpected(PackError::fetch_failed("offline"));
  }
};

// The download and staging files of installers, the version folder aside, in name order.
std::vector<std::string> installers_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("download-") || name.starts_with("incoming-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InstallKill, AnEndedInstallerLeavesNothingThatCountsAsInstalledNorItsFiles) {
  std::vector<TarEntry> entries;
  for (int i = 0; i < 6; ++i) {
    entries.push_back({TarEntry::Type::File, fmt::format("bin/tool{}", i), std::string(5000, 'a' + i)});
  }
  const Bytes artifact = testing::make_tar_zst(entries);
  const Manifest manifest = testing::one_pack_manifest(
      "media", "7.1", "https://o/media.tar.zst", sha256_hex(std::span<const std::uint8_t>(artifact)),
      artifact.size());
  const fs::path root = fs::temp_directory_path() / fmt::format("vantorix-install-kill-{}", ::getpid());

  enum class Point { Downloading, Unpacking, BeforeRename };
  for (int signal : {SIGKILL, SIGTERM}) {
    for (Point point : {Point::Downloading, Point::Unpacking, Point::BeforeRename}) {
      SCOPED_TRACE(fmt::format("signal {} at point {}", signal, static_cast<int>(point)));
      fs::remove_all(root);
      const fs::path packs = root / "packs";
      fs::create_directories(packs);
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (signal != SIGKILL) platform::handle_ending_signals();
        ::close(pipe_fds[0]);
        const int fd = pipe_fds[1];
        int entries_done = 0;
        detail::set_install_stage_hook([&](detail::InstallStage stage) {
          if (point == Point::Unpacking && stage == detail::InstallStage::EntryUnpacked &&
              ++entries_done == 3) {
            signal_and_wait(fd);
          }
          if (point == Point::BeforeRename && stage == detail::InstallStage::BeforeFinalRename) {
            signal_and_wait(fd);
          }
        });
        ArtifactFetcher whole(artifact);
        StoppingFetcher stopping(artifact, fd);
        const Fetcher& fetcher = point == Point::Downloading ? static_cast<const Fetcher&>(stopping)
                                                             : static_cast<const Fetcher&>(whole);
        (void)install_pack(manifest, "media", fetcher, packs, [](auto, auto) {});
        ::_exit(3);  // the chosen point was never reached
      }
      ::close(pipe_fds[1]);
      char c = 0;
      const bool reached = ::read(pipe_fds[0], &c, 1) == 1;
      ::close(pipe_fds[0]);
      ::kill(pid, signal);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(reached);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);

      const fs::path dest = packs / "media" / "7.1";
      EXPECT_FALSE(fs::exists(dest));
      if (signal != SIGKILL) {
        EXPECT_EQ(installers_files(packs / "media"), std::vector<std::string>{});
      }
      // What the killed installer left is not taken for an installed pack.
      auto offline = install_pack(manifest, "media", FailingFetcher(), packs, [](auto, auto) {});
      ASSERT_FALSE(offline);
      EXPECT_EQ(fmt_pack_error(offline.error()), "fetch failed: offline");

      auto installed = install_pack(manifest, "media", ArtifactFetcher(artifact), packs, [](auto, auto) {});
      ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
      for (const auto& e : entries) EXPECT_EQ(fs::file_size(dest / e.name), e.data.size());
      EXPECT_EQ(installers_files(packs / "media"), std::vector<std::string>{});
    }
  }
  fs::remove_all(root);
}

// An installation removes what installers that no longer run left, and nothing of one that
// still runs, whose leases are held: a second installer must not take away a running one's
// folders as it unpacks. Versions whose names come close to the installer's own stay.
TEST(InstallKill, OnlyTheLeftoversOfInstallersThatNoLongerRunAreRemoved) {
  const Bytes artifact = testing::make_tar_zst({{TarEntry::Type::File, "bin/tool", "a tool"}});
  const Manifest manifest = testing::one_pack_manifest(
      "media", "7.1", "https://o/media.tar.zst", sha256_hex(std::span<const std::uint8_t>(artifact)),
      artifact.size());
  const fs::path root = fs::temp_directory_path() / fmt::format("vantorix-install-leftovers-{}", ::getpid());
  fs::remove_all(root);
  const fs::path media = root / "packs" / "media";
  const std::vector<std::string> running = {"download-4000000-2", "incoming-4000000-1", "stale-4000000-0"};
  const std::vector<std::string> ended = {"download-4000001-2", "incoming-4000001-1", "stale-4000001-0"};
  const std::vector<std::string> versions = {"download-2024-1.0", "stale-1"};
  const auto made = platform::testing::leave_work_folders(media, running, ended);
  ASSERT_TRUE(made) << made.error();
  for (const std::string& version : versions) fs::create_directories(media / version / "bin");
  auto installed = install_pack(manifest, "media", ArtifactFetcher(artifact), root / "packs", [](auto, auto) {});
  ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
  std::vector<std::string> left = platform::testing::names_in(media);
  std::erase_if(left, [](const std::string& name) { return name.starts_with("."); });
  std::vector<std::string> expected = {"7.1"};
  expected.insert(expected.end(), running.begin(), running.end());
  expected.insert(expected.end(), versions.begin(), versions.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  fs::remove_all(root);
}

// An installer in a child process that stops once its staging folder and its download are in
// place, until it is told to go on; run as `user` (when not 0).
class PausedInstaller {
 public:
  PausedInstaller(const Manifest& manifest, const Bytes& artifact, const fs::path& packs, uid_t user) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                        ::setresuid(user, user, user) != 0)) {
        ::_exit(4);
      }
      detail::set_install_stage_hook([&](detail::InstallStage stage) {
        if (stage != detail::InstallStage::Downloaded) return;
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
      });
      auto installed = install_pack(manifest, "media", ArtifactFetcher(artifact), packs, [](auto, auto) {});
      ::_exit(installed ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    paused_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    go_ = go[1];
  }
  ~PausedInstaller() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (go_ >= 0) ::close(go_);
  }

  bool paused() const { return paused_; }
  // Lets it go on; its exit status (0: installed).
  int finish() {
    char c = 1;
    (void)!::write(go_, &c, 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    finished_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool paused_ = false;
  bool finished_ = false;
};

// Whether `user` may search and write in `folder`.
bool reaches_as(uid_t user, const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool reached = ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                         ::setresuid(user, user, user) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
    ::_exit(reached ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int kNoPidNamespace = 77;

// Installs in a PID namespace of its own, where the ids of this one's processes name none or
// others; its exit status (0: installed), or kNoPidNamespace where the machine refuses one.
int install_in_another_pid_namespace(const Manifest& manifest, const Bytes& artifact, const fs::path& packs) {
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoPidNamespace);
    const pid_t inner = ::fork();  // the first process of the namespace
    if (inner == 0) {
      auto installed = install_pack(manifest, "media", ArtifactFetcher(artifact), packs, [](auto, auto) {});
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(inner > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An installation keeps what an installer at work made, wherever that one runs: as another
// user, or in another PID namespace (a container, a toolbox), where its process id names no
// process or another one. The one at work then finishes as well.
TEST(InstallKill, WhatAnInstallerAtWorkElsewhereMadeIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to run an installer as another user and to make a PID namespace";
  const Bytes artifact = testing::make_tar_zst({{TarEntry::Type::File, "bin/tool", "a tool"}});
  const Manifest manifest = testing::one_pack_manifest(
      "media", "7.1", "https://o/media.tar.zst", sha256_hex(std::span<const std::uint8_t>(artifact)),
      artifact.size());
  const fs::path root = fs::temp_directory_path() / fmt::format("vantorix-install-elsewhere-{}", ::getpid());
  constexpr uid_t kOtherUser = 65534;
  for (const bool other_namespace : {false, true}) {
    SCOPED_TRACE(other_namespace ? "in another PID namespace" : "as another user");
    fs::remove_all(root);
    const fs::path packs = root / "packs";
    fs::create_directories(packs);
    const uid_t user = other_namespace ? 0 : kOtherUser;
    ASSERT_EQ(::chown(packs.c_str(), user, user), 0);
    // A temp folder under a folder closed to others (mode 0700) shuts the other user out.
    ASSERT_TRUE(reaches_as(user, packs)) << "uid " << user << " cannot reach " << packs
                                         << ": the temp folder must be open to others";
    PausedInstaller at_work(manifest, artifact, packs, user);
    ASSERT_TRUE(at_work.paused());
    const fs::path media = packs / "media";
    const std::vector<std::string> made = installers_files(media);
    ASSERT_EQ(made.size(), 2u);

    if (other_namespace) {
      const int status = install_in_another_pid_namespace(manifest, artifact, packs);
      if (status == kNoPidNamespace) GTEST_SKIP() << "this machine makes no PID namespace";
      EXPECT_EQ(status, 0);
    } else {
      auto installed = install_pack(manifest, "media", ArtifactFetcher(artifact), packs, [](auto, auto) {});
      EXPECT_TRUE(installed) << fmt_pack_error(installed.error());
    }
    EXPECT_EQ(installers_files(media), made);
    EXPECT_EQ(at_work.finish(), 0);
    EXPECT_EQ(installers_files(media), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(media / "7.1" / "bin" / "tool"));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantorix::pack_manager
