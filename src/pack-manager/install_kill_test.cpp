// An installing process killed at any point leaves no version folder that counts as
// installed, and a later installation succeeds and removes what the killed one left; one
// ended by SIGTERM leaves nothing at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "pack-manager/install_internal.h"
#include "pack-manager/pack_manager.h"
#include "pack-manager/test_archives.h"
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

  // The download and staging files of installers, the version folder aside.
  const auto installers_files = [](const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("download-") || name.starts_with("incoming-")) names.push_back(name);
    }
    return names;
  };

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
// still runs: a second installer must not take away a running one's folders as it unpacks.
TEST(InstallKill, OnlyTheLeftoversOfInstallersThatNoLongerRunAreRemoved) {
  const Bytes artifact = testing::make_tar_zst({{TarEntry::Type::File, "bin/tool", "a tool"}});
  const Manifest manifest = testing::one_pack_manifest(
      "media", "7.1", "https://o/media.tar.zst", sha256_hex(std::span<const std::uint8_t>(artifact)),
      artifact.size());
  const fs::path root = fs::temp_directory_path() / fmt::format("vantorix-install-leftovers-{}", ::getpid());
  fs::remove_all(root);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    while (true) ::pause();
  }
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const fs::path media = root / "packs" / "media";
  for (const std::string& name : {fmt::format("incoming-{}-1", running), fmt::format("download-{}-2", running),
                                 fmt::format("incoming-{}-1", ended), fmt::format("download-{}-2", ended)}) {
    fs::create_directories(media / name / "bin");
  }
  auto installed = install_pack(manifest, "media", ArtifactFetcher(artifact), root / "packs", [](auto, auto) {});
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(media)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"7.1", fmt::format("download-{}-2", running),
                                            fmt::format("incoming-{}-1", running)}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantorix::pack_manager
