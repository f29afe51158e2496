/*
 * Checks install_pack end to end against a private folder per test. The InstallTest fixture gives
 * each test a fresh temp root, an in-memory fetcher whose url map the tests fill through publish,
 * and a list of the progress reports of the last call, which install empties before each call. The
 * tests cover unpacking and its refusals, the digest marker that decides whether to install again,
 * the version lock that keeps a folder in use from being swapped, cleanup after failures, bzip2
 * libraries, HTTPS downloads, size ceilings and concurrent installers. One test sets the
 * process-wide stage hook and clears it on leaving, so later tests run without it.
 */
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "pack-manager/install_internal.h"
#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"
#include "pack-manager/test_archives.h"
#include "pack-manager/test_servers.h"

namespace vantorix::pack_manager {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Type = TarEntry::Type;

// Reads the whole file in binary mode, so the bytes compare exactly with what the archive or
// marker held.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hex SHA-256 text that manifests carry and that the marker file is compared with.
std::string sha_of(const Bytes& bytes) { return sha256_hex(std::span<const std::uint8_t>(bytes)); }

// Serves artifacts from memory through the default download; counts downloads.
class MemoryFetcher : public Fetcher {
 public:
  // Keyed by the exact url text; a url not in the map makes fetch fail with "not found: <url>".
  std::map<std::string, Bytes> files;
  // Mutable and atomic because fetch is const and may run on several threads at once; tests set it
  // to 0 to count the downloads of one call.
  mutable std::atomic<int> fetches{0};
  // Counts every call, failing ones included, so a count of 0 proves that nothing was asked of the
  // origin.
  PackResult<Bytes> fetch(std::string_view url, ByteCeiling) const override {
    ++fetches;
    auto it = files.find(std::string(url));
    if (it == files.end()) return std::unexpected(PackError::fetch_failed(fmt::format("not found: {}", url)));
    return it->second;
  }
};

// Gives each test its own packs folder and fetcher, and records the (done, total) progress reports
// of the last installation.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name in the folder name keep parallel runs and other tests apart;
    // removing it first clears what a crashed earlier run left.
    root_ = fs::temp_directory_path() /
            fmt::format("vantorix-install-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    packs_ = root_ / "packs";
    fs::create_directories(packs_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Publishes `bytes` at `url` and returns a manifest naming it with its digest.
  Manifest publish(const std::string& url, const Bytes& bytes, std::string id = "images",
                   std::string version = "1.2.0") {
    // Overwrites what the url held before, so publishing new bytes at the same url stands for an
    // origin whose artifact changed.
    fetcher_.files[url] = bytes;
    return testing::one_pack_manifest(std::move(id), std::move(version), url, sha_of(bytes),
                                      bytes.size());
  }

  // Clearing first makes reports_ hold only the reports of this call, which tests such as
  // AMatchingMarkerIsInstalledAlready count.
  PackResult<InstalledPack> install(const Manifest& manifest, std::string_view id = "images") {
    reports_.clear();
    return install_pack(manifest, id, fetcher_, packs_,
                        [this](std::uint64_t done, std::optional<std::uint64_t> total) {
                          reports_.push_back({done, total});
                        });
  }

  // Everything in packs/images besides the named version folders.
  std::vector<std::string> leftovers(std::initializer_list<std::string> expected = {}) {
    std::vector<std::string> names;
    // No pack folder at all counts as nothing left over.
    if (!fs::exists(packs_ / "images")) return names;
    for (const auto& e : fs::directory_iterator(packs_ / "images")) {
      std::string name = e.path().filename().string();
      // Names like ".1.2.0.LOCK" are the versions' lock files, which outlive an installation by
      // design and are not counted as leftovers.
      if (name.starts_with('.') && name.ends_with(".LOCK")) continue;  // a version's lock file stays
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) names.push_back(name);
    }
    return names;
  }

  fs::path root_, packs_;
  MemoryFetcher fetcher_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports_;
};

// One entry of each kind the unpacker must handle: a folder with its own mode, a setuid file, a
// name with a leading "./" whose parent folder is not listed, relative symlinks, a hard link to a
// file unpacked before it, and a folder closed to others.
const std::vector<TarEntry> kPackEntries = {
    {Type::Folder, "bin", "", 0755},
    {Type::File, "bin/vips", "#!/bin/sh\necho vips\n", 04755},  // setuid is dropped
    {Type::File, "./lib/libvips.so.42", "ELF...", 0644},       // folder made on the way
    {Type::Symlink, "lib/libvips.so", "libvips.so.42"},
    {Type::Symlink, "bin/lib", "../lib"},
    {Type::Hardlink, "bin/vips-again", "bin/vips"},
    {Type::Folder, "share/empty", "", 0700},
};

TEST_F(InstallTest, InstallsATarPackWithItsMarker) {
  const Bytes artifact = testing::make_tar_zst(kPackEntries);
  const Manifest manifest = publish("https://origin.test/images.tar.zst", artifact);
  // Saved to check that unpacking never moves the working folder of the process.
  const fs::path cwd = fs::current_path();

  auto installed = install(manifest);
  ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
  const fs::path dir = packs_ / "images" / "1.2.0";
  EXPECT_EQ(*installed, (InstalledPack{"images", "1.2.0", dir}));
  EXPECT_EQ(read_file(dir / "bin/vips"), "#!/bin/sh\necho vips\n");
  // The archive gives 04755; the setuid bit is dropped, which leaves 0755.
  EXPECT_EQ(fs::status(dir / "bin/vips").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "share/empty").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::read_symlink(dir / "lib/libvips.so"), "libvips.so.42");
  // Read through bin/lib, which leads to ../lib, then through lib/libvips.so to libvips.so.42:
  // both relative links resolve inside the version folder.
  EXPECT_EQ(read_file(dir / "bin/lib/libvips.so"), "ELF...");
  // Two names for one file: bin/vips and the hard link bin/vips-again.
  EXPECT_EQ(fs::hard_link_count(dir / "bin/vips"), 2u);
  // The marker holds the digest of the downloaded archive, not of the unpacked files.
  EXPECT_EQ(read_file(dir / ".mc-artifact-sha256"), sha_of(artifact));
  EXPECT_TRUE(leftovers({"1.2.0"}).empty());
  EXPECT_EQ(fs::current_path(), cwd);
  ASSERT_FALSE(reports_.empty());
  // The last report has counted every byte of the artifact.
  EXPECT_EQ(reports_.back().first, artifact.size());
}

TEST_F(InstallTest, AMatchingMarkerIsInstalledAlready) {
  const Bytes artifact = testing::make_tar_zst(kPackEntries);
  const Manifest manifest = publish("https://origin.test/images.tar.zst", artifact);
  ASSERT_TRUE(install(manifest));
  // With no artifact left to serve, a second success can only come from the marker that is already
  // in place.
  fetcher_.files.clear();  // a download now would fail
  fetcher_.fetches = 0;

  auto again = install(manifest);
  ASSERT_TRUE(again) << fmt_pack_error(again.error());
  EXPECT_EQ(fetcher_.fetches, 0);
  // Even with no download, one report is made, stating the whole size as done and as total.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].first, artifact.size());
  EXPECT_EQ(reports_[0].second, artifact.size());
}

// The cases show how the marker text is compared with the manifest's digest: a trailing line end
// on the marker is accepted, while a marker in another letter case or an empty one leads to a new
// download. A manifest digest in upper case still passes the check and matches the marker it
// wrote, and one with white space around it passes the check but is installed again on each call.
TEST_F(InstallTest, MarkerAndDigestTextDecideWhetherToInstallAgain) {
  const Bytes artifact = testing::make_tar_zst(kPackEntries);
  const std::string sha = sha_of(artifact);
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string manifest_sha;
    std::optional<std::string> marker;  // written over the marker after the first install
    bool installs_again;
  };
  const Case cases[] = {
      {"marker with a line end", sha, sha + "\n", false},
      {"marker in another case", sha, upper, true},
      {"empty marker", sha, "", true},
      {"manifest digest in upper case", upper, std::nullopt, false},
      {"manifest digest with white space", " " + sha + "\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(packs_);
    fetcher_.files["https://o/p.tar.zst"] = artifact;
    // The stated size is 1, far below the artifact's, yet the download passes: the ceiling for
    // size 1 is 2 bytes plus 64 MiB, as ArtifactCeiling shows.
    Manifest manifest =
        testing::one_pack_manifest("images", "1.2.0", "https://o/p.tar.zst", c.manifest_sha, 1);
    auto first = install(manifest);
    ASSERT_TRUE(first) << fmt_pack_error(first.error());
    // The marker is written with the manifest's digest text exactly as given, upper case and white
    // space included.
    EXPECT_EQ(read_file(first->dir / ".mc-artifact-sha256"), c.manifest_sha);
    // Only the cases that give a marker overwrite it; std::nullopt keeps what the first
    // installation wrote.
    if (c.marker) std::ofstream(first->dir / ".mc-artifact-sha256", std::ios::trunc) << *c.marker;
    fetcher_.fetches = 0;
    auto second = install(manifest);
    ASSERT_TRUE(second) << fmt_pack_error(second.error());
    // One fetch means the pack was downloaded and installed again; none means the marker was taken
    // as matching.
    EXPECT_EQ(fetcher_.fetches, c.installs_again ? 1 : 0);
    EXPECT_TRUE(leftovers({"1.2.0"}).empty());
  }
}

// The same version and url with new bytes stands for a changed artifact, which the marker no
// longer matches.
TEST_F(InstallTest, ANewDigestReplacesTheOutdatedFolder) {
  const Bytes old_artifact = testing::make_tar_zst({{Type::File, "old.txt", "old"}});
  ASSERT_TRUE(install(publish("https://o/images.tar.zst", old_artifact)));
  const Bytes new_artifact = testing::make_tar_zst({{Type::File, "new.txt", "new"}});
  auto installed = install(publish("https://o/images.tar.zst", new_artifact));
  ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
  EXPECT_FALSE(fs::exists(installed->dir / "old.txt"));
  EXPECT_EQ(read_file(installed->dir / "new.txt"), "new");
  EXPECT_EQ(read_file(installed->dir / ".mc-artifact-sha256"), sha_of(new_artifact));
  // Without names to keep, leftovers() would also report the folder the old copy was moved aside
  // to.
  EXPECT_TRUE(leftovers({"1.2.0"}).empty());  // the stale folder is gone too
}

// While engines of a version folder may run, its lock is held (by another job of this
// process, or by another process): an installation of a new digest then waits for no one,
// discards what it unpacked and leaves the folder in use alone. Once the lock is let go, the
// next call replaces the folder.
TEST_F(InstallTest, AFolderInUseIsNeverSwapped) {
  const std::string url = "https://o/images.tar.zst";
  const Bytes old_artifact = testing::make_tar_zst({{Type::File, "old.txt", "old"}});
  const Bytes new_artifact = testing::make_tar_zst({{Type::File, "new.txt", "new"}});
  // Runs once with the lock held by this process and once with it held by another process only.
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "held by another process" : "held by another job");
    fs::remove_all(packs_ / "images");
    // The returned InstalledPack holds the version's lock for as long as it is kept.
    auto in_use = install(publish(url, old_artifact));
    ASSERT_TRUE(in_use) << fmt_pack_error(in_use.error());
    const fs::path dir = in_use->dir;

    pid_t holder = -1;
    if (other_process) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      // The lock file sits beside the version folder, named after the version with a leading dot.
      const std::string lock_file = (packs_ / "images" / ".1.2.0.LOCK").string();
      holder = ::fork();
      if (holder == 0) {
        // The child takes a shared flock and keeps it while it pauses; the lock goes away only
        // when the child dies and its descriptor closes.
        const int fd = ::open(lock_file.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        while (true) ::pause();
      }
      char byte = 0;
      // Waiting for the child's byte guarantees that it holds the lock before this process lets go
      // of its own.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
      ::close(ready[1]);
      // Assigning a new result replaces the first one, which lets go of its lock.
      in_use = install(publish(url, old_artifact));  // this process lets go of its own lock
      ASSERT_TRUE(in_use);
      // Releasing this one too leaves the child's shared lock as the only holder.
      in_use->lock.release();
    }

    // A new digest is asked for while the folder is held: the call succeeds, but it keeps the old
    // content and returns the same folder.
    auto update = install(publish(url, new_artifact));
    ASSERT_TRUE(update) << fmt_pack_error(update.error());
    EXPECT_EQ(update->dir, dir);
    EXPECT_EQ(read_file(dir / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(dir / "new.txt"));
    EXPECT_EQ(read_file(dir / ".mc-artifact-sha256"), sha_of(old_artifact));
    EXPECT_TRUE(leftovers({"1.2.0"}).empty());

    // Every holder has to let go (the child, the job's InstalledPack and the update's own lock)
    // before the next call may replace the folder.
    if (other_process) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    } else {
      in_use->lock.release();
    }
    update->lock.release();
    // With no holder left, the same new digest now replaces the old content in place.
    auto replaced = install(publish(url, new_artifact));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(read_file(dir / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(dir / "old.txt"));
    EXPECT_TRUE(leftovers({"1.2.0"}).empty());
  }
}

// Any number of jobs may hold a version at once: none waits for another to let go.
TEST_F(InstallTest, AVersionIsHeldByManyAtOnce) {
  const Manifest manifest = publish("https://o/images.tar.zst", testing::make_tar_zst(kPackEntries));
  auto first = install(manifest);
  ASSERT_TRUE(first) << fmt_pack_error(first.error());
  ASSERT_TRUE(first->lock.held());
  // Runs on another thread while the first lock is still held, so a second holder that had to wait
  // would never finish.
  auto second = std::async(std::launch::async, [&] {
    return install_pack(manifest, "images", fetcher_, packs_, [](auto, auto) {});
  });
  // A second holder that waited for the first to let go holds the test until its time limit.
  second.wait();
  first->lock.release();
  auto got = second.get();
  ASSERT_TRUE(got) << fmt_pack_error(got.error());
  EXPECT_TRUE(got->lock.held());
}

// Each case should fail before anything is made on disk, not even the pack folder or a lock file.
TEST_F(InstallTest, RefusesBadManifestEntriesWithoutTouchingTheDisk) {
  struct Case {
    std::string id_in_manifest, version, asked, message;
  };
  // Refused: ids with capitals or slashes, "..", an id the manifest lacks, and versions whose
  // names begin like the installer's own download-, incoming- and stale- items.
  const Case cases[] = {
      {"Images", "1.0", "Images", "manifest names an unsafe path component: `Images`"},
      {"a/b", "1.0", "a/b", "manifest names an unsafe path component: `a/b`"},
      {"images", "..", "images", "manifest names an unsafe path component: `..`"},
      {"images", "1.0", "../x", "pack `../x` not found in manifest"},
      // Named like the installer's own items beside the version folders, which a later
      // installation removes once no installer holds them.
      {"images", "stale-1-1", "images", "manifest names an unsafe path component: `stale-1-1`"},
      {"images", "download-2024-1", "images", "manifest names an unsafe path component: `download-2024-1`"},
      {"images", "incoming-0-007", "images", "manifest names an unsafe path component: `incoming-0-007`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The url "u" and digest "0" are never used, since each case is refused before any download.
    Manifest manifest = testing::one_pack_manifest(c.id_in_manifest, c.version, "u", "0", 1);
    auto result = install(manifest, c.asked);
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt_pack_error(result.error()), c.message);
  }
  Manifest other_platform = testing::one_pack_manifest("images", "1.0", "u", "0", 1);
  // Moves the only artifact under a key for another platform, so that none is left for the one
  // this test runs on.
  auto artifact = other_platform.packs[0].artifacts.begin()->second;
  other_platform.packs[0].artifacts.clear();
  other_platform.packs[0].artifacts.emplace("Windows-x86_64", artifact);
  auto result = install(other_platform);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_pack_error(result.error()), "no artifact for platform `windows-x86_64`");
  // None of the refused calls created anything under packs_.
  EXPECT_TRUE(fs::is_empty(packs_));
}

TEST_F(InstallTest, FailedInstallsLeaveNothingBehind) {
  const Bytes artifact = testing::make_tar_zst(kPackEntries);
  struct Case {
    std::string name;
    Manifest manifest;
    std::string message;
    bool may_unpack = false;  // the archive is opened: entries may land in staging first
  };
  Manifest wrong_digest = publish("https://o/a.tar.zst", artifact);
  // A digest of 64 zeros, which the real artifact does not have, forces a failed integrity check.
  wrong_digest.packs[0].artifacts.begin()->second.sha256 = std::string(64, '0');
  // Not what the manifest names, and the unpacker would refuse it with its own message: a
  // download that is not trusted must be refused before a single entry of it is read.
  Manifest untrusted = publish("https://o/evil.tar.zst",
                               testing::make_tar_zst({{Type::File, "ok.txt", "fine"},
                                                      {Type::File, "../outside", "x"}}));
  untrusted.packs[0].artifacts.begin()->second.sha256 = std::string(64, '0');
  // A url never published, so the fetch fails with "not found".
  Manifest missing = testing::one_pack_manifest("images", "1.2.0", "https://o/none.tar.zst",
                                                sha_of(artifact), artifact.size());
  // Published with its true digest, so the failure comes from the unpacker rather than from the
  // integrity check.
  const Bytes not_zstd = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'c', 'k'};
  Bytes truncated(artifact.begin(), artifact.begin() + static_cast<long>(artifact.size() / 2));
  const Case cases[] = {
      {"digest mismatch", wrong_digest, "integrity check failed for pack `images` (sha256 mismatch)"},
      {"digest mismatch on an archive the unpacker refuses", untrusted,
       "integrity check failed for pack `images` (sha256 mismatch)"},
      {"download fails", missing, "fetch failed: not found: https://o/none.tar.zst"},
      {"not an archive", publish("https://o/b.tar.zst", not_zstd), "", true},
      {"truncated archive", publish("https://o/c.tar.zst", truncated), "", true},
  };
  // Counts the entries that reach staging, so the test can show that no entry of an untrusted
  // download was read.
  int unpacked = 0;
  detail::set_install_stage_hook([&](detail::InstallStage stage) {
    if (stage == detail::InstallStage::EntryUnpacked) ++unpacked;
  });
  // Clears the process-wide hook when the test ends, even after an ASSERT returns early, so that
  // no later installation calls into this test's destroyed counter.
  struct ClearHook {
    ~ClearHook() { detail::set_install_stage_hook({}); }
  } clear_hook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpacked = 0;
    auto result = install(c.manifest);
    // Only the cases with a true digest may reach the unpacker; the others must fail before the
    // first entry.
    if (!c.may_unpack) {
      EXPECT_EQ(unpacked, 0);
    }
    ASSERT_FALSE(result);
    if (!c.message.empty()) {
      EXPECT_EQ(fmt_pack_error(result.error()), c.message);
    } else {
      // Unpacker failures have no fixed text; their kind is enough, and the message is printed if
      // it differs.
      EXPECT_EQ(result.error().kind(), PackErrorKind::Io) << fmt_pack_error(result.error());
    }
    // Called with no names, so a leftover version folder would count too; the failed install must
    // leave nothing but lock files.
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(InstallTest, RefusesArchiveEntriesThatWouldLandOutside) {
  const fs::path outside = root_ / "outside";
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  };
  const Case cases[] = {
      {"absolute name", {{Type::File, outside.string(), "x"}}},
      {"dot-dot", {{Type::File, "../outside", "x"}}},
      {"dot-dot deeper", {{Type::File, "a/b/../../../outside", "x"}}},
      {"absolute symlink", {{Type::Symlink, "etc", "/etc"}}},
      {"symlink climbing out", {{Type::Symlink, "a/up", "../../outside"}}},
      {"symlink climbing after descending", {{Type::Symlink, "self", "."},
                                             {Type::Symlink, "up", "self/.."}}},
      {"hard link outside", {{Type::Hardlink, "passwd", "/etc/passwd"}}},
      {"hard link climbing out", {{Type::Hardlink, "x", "../outside"}}},
      // A link that stays inside from its own depth, given a second name at the top, where
      // the same climb leads out (and the marker would be written through it).
      {"hard link to a deeper link", {{Type::Symlink, "a/b/c/l", "../../../outside"},
                                      {Type::Hardlink, ".mc-artifact-sha256", "a/b/c/l"}}},
      {"write through an inner link", {{Type::Folder, "real", ""}, {Type::Symlink, "via", "real"},
                                       {Type::File, "via/file", "x"}}},
      {"device", {{Type::CharDevice, "null", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good entry first makes the refusal come after something was staged, which shows that the
    // staging folder is removed as well.
    std::vector<TarEntry> entries = {{Type::File, "ok.txt", "fine"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto result = install(publish("https://o/evil.tar.zst", testing::make_tar_zst(entries)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PackErrorKind::Io);
    EXPECT_TRUE(fmt_pack_error(result.error()).starts_with("refusing archive entry `"))
        << fmt_pack_error(result.error());
    // symlink_status also catches a dangling link made at the outside path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    // Even the entries before the refused one never become an installed version.
    EXPECT_FALSE(fs::exists(packs_ / "images" / "1.2.0"));
    EXPECT_TRUE(leftovers().empty());
  }
}

// Whatever the archive left at the marker's name is replaced, never written through.
TEST_F(InstallTest, TheMarkerReplacesWhatTheArchivePutAtItsName) {
  // Three plantings at the marker's name: a link to bin/vips (so a write through it would
  // overwrite the tool), a folder holding a read-only folder, and a read-only file with a wrong
  // digest.
  for (const TarEntry& planted :
       {TarEntry{Type::Symlink, ".mc-artifact-sha256", "bin/vips"},
        TarEntry{Type::Folder, ".mc-artifact-sha256/inner", "", 0555},
        TarEntry{Type::File, ".mc-artifact-sha256", "0000", 0444}}) {
    SCOPED_TRACE(planted.name);
    fs::remove_all(packs_);
    std::vector<TarEntry> entries = kPackEntries;
    entries.push_back(planted);
    const Bytes artifact = testing::make_tar_zst(entries);
    auto installed = install(publish("https://origin.test/images.tar.zst", artifact));
    ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
    const fs::path marker = installed->dir / ".mc-artifact-sha256";
    // A regular file and not a link: whatever stood there was removed before the marker was
    // written.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
    EXPECT_EQ(read_file(marker), sha_of(artifact));
    // The link's target is untouched, so the marker did not follow the planted link.
    EXPECT_EQ(read_file(installed->dir / "bin/vips"), "#!/bin/sh\necho vips\n");
  }
}

TEST_F(InstallTest, InstallsOpenH264LibrariesFromBzip2) {
  // Starts with the ELF magic byte; the test only checks that these bytes come back unchanged.
  const std::string library = "\x7f" "ELF the codec library";
  const Bytes compressed = testing::make_bzip2(library);
  const std::string library_sha = sha256_hex(library);
  struct Case {
    std::string url;
    std::string sha;
    std::string file;  // empty: integrity failure
  };
  // The url decides the file name under lib and which digest is checked: the compressed one for
  // the Windows and Linux names, the decompressed one for the macOS .dylib. The two cases with an
  // empty file name give the other digest and fail.
  const Case cases[] = {
      {"https://c/openh264-win64.dll.bz2", sha_of(compressed), "openh264.dll"},
      {"https://c/openh264.bz2", sha_of(compressed), "openh264.dll"},
      {"https://c/libopenh264-linux64.so.bz2", sha_of(compressed), "libopenh264.so.8"},
      {"https://c/libopenh264-mac.dylib.bz2", library_sha, "libopenh264.8.dylib"},
      {"https://c/libopenh264-mac.dylib.bz2", sha_of(compressed), ""},
      {"https://c/libopenh264-linux64.so.bz2", library_sha, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.sha);
    fs::remove_all(packs_);
    fetcher_.files[c.url] = compressed;
    // The stated size 1 is smaller than the download; the ceiling of 2 bytes plus 64 MiB still
    // admits it.
    Manifest manifest = testing::one_pack_manifest("openh264", "2.4.1", c.url, c.sha, 1);
    auto installed = install(manifest, "openh264");
    if (c.file.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(fmt_pack_error(installed.error()),
                "integrity check failed for pack `openh264` (sha256 mismatch)");
      // Nothing but the version's lock file.
      EXPECT_EQ(std::distance(fs::directory_iterator(packs_ / "openh264"), {}), 1);
      continue;
    }
    ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
    EXPECT_EQ(read_file(installed->dir / "lib" / c.file), library);
    EXPECT_EQ(read_file(installed->dir / ".mc-artifact-sha256"), c.sha);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed->dir), {}), 2);  // lib and marker
    // The version folder and its lock file.
    EXPECT_EQ(std::distance(fs::directory_iterator(packs_ / "openh264"), {}), 2);
  }
  // Begins like a bzip2 stream but is not a valid one; it is published with its true digest, so it
  // gets past the integrity check and fails in decompression as an Io error.
  fetcher_.files["https://c/bad.dll.bz2"] = {'B', 'Z', 'h', '9', 0, 1, 2};
  auto corrupt = install(testing::one_pack_manifest(
      "openh264", "2.4.1", "https://c/bad.dll.bz2",
      sha_of(fetcher_.files["https://c/bad.dll.bz2"]), 7), "openh264");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), PackErrorKind::Io);
  // A download that is not what the manifest names is refused before it is decompressed, so
  // an untrusted mirror cannot make the installer inflate anything.
  auto untrusted = install(testing::one_pack_manifest(
      "openh264", "2.4.1", "https://c/bad.dll.bz2", std::string(64, '0'), 7), "openh264");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), PackErrorKind::IntegrityMismatch);
}

TEST_F(InstallTest, InstallsOverHttpsWithStreamedProgress) {
  std::vector<TarEntry> entries = kPackEntries;
  // A 3 MiB file makes the download long enough to give more than one progress report.
  entries.push_back({Type::File, "share/data.bin", std::string(3 << 20, 'd')});
  const Bytes artifact = testing::make_tar_zst(entries);
  fs::create_directories(root_ / "www");
  std::ofstream(root_ / "www" / "images.tar.zst", std::ios::binary)
      .write(reinterpret_cast<const char*>(artifact.data()), static_cast<long>(artifact.size()));
  // A local HTTPS server over root_/www with its own certificate authority, which the fetcher is
  // given through extra_ca_file.
  auto origin = testing::HttpsOrigin::start(root_ / "www", root_ / "tls");
  ASSERT_TRUE(origin) << origin.error();
  HttpFetcher fetcher(5, {.extra_ca_file = (*origin)->ca_file(), .stall_timeout = std::chrono::seconds(30)});
  Manifest manifest = testing::one_pack_manifest(
      "images", "1.2.0", (*origin)->base_url() + "/images.tar.zst", sha_of(artifact), artifact.size());

  auto installed = install_pack(manifest, "images", fetcher, packs_,
                                [this](std::uint64_t done, std::optional<std::uint64_t> total) {
                                  reports_.push_back({done, total});
                                });
  ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
  EXPECT_EQ(fs::file_size(installed->dir / "share/data.bin"), 3u << 20);
  ASSERT_GE(reports_.size(), 2u);
  // The done count never goes down from one report to the next.
  for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GE(reports_[i].first, reports_[i - 1].first);
  // The last report states the artifact's size both as done and as total.
  EXPECT_EQ(reports_.back(), std::make_pair(std::uint64_t{artifact.size()},
                                            std::optional<std::uint64_t>(artifact.size())));
  EXPECT_TRUE(leftovers({"1.2.0"}).empty());
}

// What an artifact's source may bring: twice the stated size and 64 MiB, without overflow.
TEST(ArtifactCeiling, TwiceTheStatedSizeAnd64MiB) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // 0 gives just the 64 MiB, 1000 gives 2000 bytes plus 64 MiB, and the largest value stays the
  // largest instead of wrapping around.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 64 * kMiB},
      {1000, 2000 + 64 * kMiB},
      {kLargest, kLargest},
  };
  for (const auto& [size, ceiling] : cases) EXPECT_EQ(internal::artifact_ceiling(size), ceiling) << size;
}

// An origin whose artifact never ends, or is no file at all: the download stops a little
// past what the manifest states (twice the size and 64 MiB) and fails the digest check,
// nothing is waited on, and nothing is left behind.
TEST_F(InstallTest, EndlessOrOddArtifactsFailWithoutFillingMemoryOrDisk) {
  fs::create_directories(root_ / "www");
  // A CGI script that keeps sending bytes and never ends its response.
  testing::write_endless_cgi(root_ / "www" / "endless.cgi");
  auto origin = testing::HttpsOrigin::start(root_ / "www", root_ / "tls");
  ASSERT_TRUE(origin) << origin.error();
  HttpFetcher https(5, {.extra_ca_file = (*origin)->ca_file()});
  // A digest of 64 'a' characters, which nothing sent here matches.
  const std::string digest(64, 'a');
  // Stated size 1000: the download stops past 2000 bytes plus 64 MiB and then fails the digest
  // check instead of running forever.
  auto endless = install_pack(
      testing::one_pack_manifest("images", "1.2.0", (*origin)->base_url() + "/endless.cgi", digest, 1000),
      "images", https, packs_, [](std::uint64_t, std::optional<std::uint64_t>) {});
  ASSERT_FALSE(endless);
  EXPECT_EQ(fmt_pack_error(endless.error()), "integrity check failed for pack `images` (sha256 mismatch)");
  EXPECT_TRUE(leftovers().empty());

  // From a folder origin: a FIFO is refused at once, a huge file read no further.
  ASSERT_EQ(::mkfifo((root_ / "fifo.tar.zst").c_str(), 0600), 0);
  std::ofstream(root_ / "huge.tar.zst").close();
  // A 1 TiB sparse file takes no real disk space; the read stops at the ceiling, far before its
  // end.
  fs::resize_file(root_ / "huge.tar.zst", std::uint64_t{1} << 40);  // sparse
  const DirectFetcher local;
  auto fifo = install_pack(testing::one_pack_manifest("images", "1.2.0", (root_ / "fifo.tar.zst").string(), digest, 1000),
                           "images", local, packs_, [](std::uint64_t, std::optional<std::uint64_t>) {});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fmt_pack_error(fifo.error()), (root_ / "fifo.tar.zst").string() + " is not a regular file");
  auto huge = install_pack(testing::one_pack_manifest("images", "1.2.0", (root_ / "huge.tar.zst").string(), digest, 1000),
                           "images", local, packs_, [](std::uint64_t, std::optional<std::uint64_t>) {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), PackErrorKind::IntegrityMismatch);
  EXPECT_TRUE(leftovers().empty());
}

// A decompressed library is streamed to its file under a ceiling too.
TEST_F(InstallTest, Bzip2DecompressionStopsOneBytePastItsCeiling) {
  std::ofstream(root_ / "zeros.bz2", std::ios::binary) << [] {
    const Bytes compressed = testing::make_bzip2(std::string(100000, '\0'));
    return std::string(compressed.begin(), compressed.end());
  }();
  auto stopped = detail::bunzip2_file(root_ / "zeros.bz2", root_ / "lib", 1000);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(stopped->over_ceiling);
  EXPECT_EQ(fs::file_size(root_ / "lib"), 1001u);
  EXPECT_EQ(stopped->digest, sha256_hex(std::string(1001, '\0')));
  auto whole = detail::bunzip2_file(root_ / "zeros.bz2", root_ / "lib", 100000);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->over_ceiling);
  EXPECT_EQ(whole->digest, sha256_hex(std::string(100000, '\0')));
}

// Folder modes from the archive never lock the owner out, so an outdated copy can always be
// removed; a data folder that installation makes first is the user's alone.
TEST_F(InstallTest, FolderModesKeepTheOwnersAccess) {
  // root_/data does not exist yet, so the installation makes data, packs and the pack folder
  // itself.
  const fs::path packs = root_ / "data" / "packs";
  std::vector<TarEntry> entries = kPackEntries;
  // A folder of mode 0000 that still has a file to unpack inside it; it ends as 0700, keeping its
  // owner's read, write and search.
  entries.push_back({Type::Folder, "locked", "", 0000});
  entries.push_back({Type::File, "locked/inner.txt", "x"});
  // 0555 becomes 0755: the owner's write bit is added back so the folder can be removed later.
  entries.push_back({Type::Folder, "read-only", "", 0555});
  Bytes artifact = testing::make_tar_zst(entries);
  fetcher_.files["https://o/images.tar.zst"] = artifact;
  auto installed = install_pack(testing::one_pack_manifest("images", "1.2.0", "https://o/images.tar.zst",
                                                           sha_of(artifact), artifact.size()),
                                "images", fetcher_, packs, [](std::uint64_t, std::optional<std::uint64_t>) {});
  ASSERT_TRUE(installed) << fmt_pack_error(installed.error());
  EXPECT_EQ(fs::status(installed->dir / "locked").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(installed->dir / "read-only").permissions(), fs::perms(0755));
  // Each folder the installation made is closed to everyone but its owner.
  for (const fs::path& made : {root_ / "data", packs, packs / "images"}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700)) << made;
  }

  // A new digest replaces the folder; the outdated one is gone, not left as "stale-".
  entries.push_back({Type::File, "new.txt", "new"});
  artifact = testing::make_tar_zst(entries);
  fetcher_.files["https://o/images.tar.zst"] = artifact;
  ASSERT_TRUE(install_pack(testing::one_pack_manifest("images", "1.2.0", "https://o/images.tar.zst",
                                                      sha_of(artifact), artifact.size()),
                           "images", fetcher_, packs, [](std::uint64_t, std::optional<std::uint64_t>) {}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(packs / "images")) names.push_back(e.path().filename());
  std::ranges::sort(names);
  // Only the lock file and the version folder remain; the replaced copy is not kept under a stale-
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{".1.2.0.LOCK", "1.2.0"}));
  // The lock file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(packs / "images" / ".1.2.0.LOCK").permissions(), fs::perms(0600));
}

// Both installers download and unpack; the first rename wins, the other discards its
// staging folder and succeeds too.
TEST_F(InstallTest, ConcurrentInstallersBothSucceedWithOneFolder) {
  class MeetingFetcher : public Fetcher {
   public:
    explicit MeetingFetcher(Bytes bytes) : bytes_(std::move(bytes)) {}
    PackResult<Bytes> fetch(std::string_view, ByteCeiling) const override {
      // Each fetch waits until both have arrived, so the two downloads overlap; if one installer
      // held the other off until it had finished, the barrier would never open.
      meeting_.arrive_and_wait();  // neither has finished before both have started
      return bytes_;
    }

   private:
    Bytes bytes_;
    // Mutable because fetch is const; two threads share it, matching the count the barrier waits
    // for.
    mutable std::barrier<> meeting_{2};
  };
  const Bytes artifact = testing::make_tar_zst(kPackEntries);
  MeetingFetcher fetcher(artifact);
  Manifest manifest = testing::one_pack_manifest("images", "1.2.0", "https://o/i.tar.zst",
                                                 sha_of(artifact), artifact.size());
  // Placeholder errors that each thread overwrites; a result not written would show up as a
  // failure.
  PackResult<InstalledPack> results[2] = {std::unexpected(PackError::signature_invalid()),
                                          std::unexpected(PackError::signature_invalid())};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own slot of results, so no further locking is needed.
    threads[i] = std::thread([&, i] {
      results[i] = install_pack(manifest, "images", fetcher, packs_, [](auto, auto) {});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << fmt_pack_error(r.error());
    // Both point at the one version folder, whichever of the two moved it into place.
    EXPECT_EQ(r->dir, packs_ / "images" / "1.2.0");
  }
  // The losing installer's staging folder and download are gone as well.
  EXPECT_TRUE(leftovers({"1.2.0"}).empty());
  EXPECT_EQ(read_file(packs_ / "images/1.2.0/bin/vips"), "#!/bin/sh\necho vips\n");
}

}  // namespace
}  // namespace vantorix::pack_manager
