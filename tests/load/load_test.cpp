// Load: a batch of thousands of inputs through a fast fake engine ends with every result, in
// input order, while the program holds a few threads (a number set by the permits, not by
// the inputs) and memory that grows only by a small amount per input; 1,000 files dropped
// into a watched folder at once are each converted exactly once; a batch of quick
// conversions stopped by SIGTERM at any moment leaves no staging file; an extraction of
// 10,000 entries stopped on a busy machine as they move leaves its target whole; an update of 100,000 files
// stopped at its first rename ends promptly with its target complete. The batches
// and the watch run with one permit and with several, whatever processors the machine has.
// Each test ends within half its time limit beside busy loops on twice the processors.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crash/child_process.h"
#include "origin/test_origin.h"
#include "test_support.h"

namespace vantorix_tests {
namespace {

using namespace std::chrono_literals;

const fs::path kProgram = VANTORIX_PROGRAM;
const fs::path kTempRoot = fs::temp_directory_path();

// The engine every conversion of these tests runs: a copy of the input made with shell
// built-ins only, so that the program's own work is what is measured.
constexpr std::string_view kFastEngine =
    "#!/bin/sh\n"
    "for a; do in=$out; out=$a; done\n"
    "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < \"$in\" > \"$out\"\n";

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kTempRoot / fmt::format("vantorix-load-{}-{}", ::getpid(),
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (const char* sub : {"data", "tmp", "in", "out"}) fs::create_directories(dir_ / sub);
    ::setenv("VANTORIX_APP_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's quarantine of freed blocks (256 MiB by default) would hide what the
    // program itself keeps: its children get a small one.
    if (const char* options = std::getenv("ASAN_OPTIONS")) saved_asan_options_ = options;
    const std::string quarantine = "quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS",
             (saved_asan_options_ ? *saved_asan_options_ + ":" + quarantine : quarantine).c_str(),
             1);
#endif
    auto built = vantorix::test_origin::build_test_origin(dir_ / "origin");
    ASSERT_TRUE(built) << built.error();

    // One conversion installs the documents pack; then its txt -> md wrapper is swapped
    // for the fast engine.
    write_text(dir_ / "first.txt", "first\n");
    ASSERT_EQ(run({"convert", (dir_ / "first.txt").string(), "--to", "md", "--origin",
                   origin().string(), "--out", (dir_ / "first.md").string()}),
              0)
        << output_;
    const fs::path packs = dir_ / "data" / "packs" / "documents";
    ASSERT_TRUE(fs::exists(packs));
    for (const auto& version : fs::directory_iterator(packs)) {
      const fs::path wrapper = version.path() / "bin" / "pandoc-convert";
      if (!fs::exists(wrapper)) continue;
      fs::remove(wrapper);
      write_text(wrapper, std::string(kFastEngine));
      fs::permissions(wrapper, fs::perms::owner_all);
    }
  }

  void TearDown() override {
    end_leftovers(dir_);
    fs::remove_all(dir_);
    ::setenv("TMPDIR", kTempRoot.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    if (saved_asan_options_) {
      ::setenv("ASAN_OPTIONS", saved_asan_options_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
#endif
  }

  fs::path origin() const { return dir_ / "origin"; }

  struct Usage {
    long most_threads = 0;
    long peak_memory_kib = 0;  // the high-water mark of its resident memory
  };

  // Runs the program to its end (showing it `processors` processors, when given); with
  // `usage`, samples its thread count and memory from /proc while it runs.
  int run(const std::vector<std::string>& args, Usage* usage = nullptr, unsigned processors = 0) {
    const pid_t pid = start_child(kProgram, args, dir_ / "run.log", processors);
    if (usage != nullptr) sample_until_exit(pid, *usage);
    const Ended ended = wait_child(pid);
    output_ = read_text(dir_ / "run.log");
    if (usage != nullptr) {
      usage->peak_memory_kib = std::max(usage->peak_memory_kib, ended.max_rss_kib);
    }
    return ended.exit_code;
  }

  static void sample_until_exit(pid_t pid, Usage& usage) {
    const fs::path status_file = fs::path("/proc") / std::to_string(pid) / "status";
    while (!child_ended(pid)) {
      std::istringstream status(read_text(status_file));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) {
          usage.most_threads = std::max(usage.most_threads, std::stol(line.substr(8)));
        } else if (line.starts_with("VmHWM:")) {
          usage.peak_memory_kib = std::max(usage.peak_memory_kib, std::stol(line.substr(6)));
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void expect_a_batch_in_order(int inputs, unsigned processors);
  void expect_each_dropped_file_converted_once(int files, unsigned processors);
  void expect_stops_to_leave_no_staging_file(int inputs, unsigned processors);

  fs::path dir_;
  std::string output_;
  std::optional<std::string> saved_asan_options_;
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps shadow memory besides (its quarantine is kept small, see SetUp).
constexpr long kBaseKib = 160 * 1024;
constexpr long kPerInputKib = 16;
#else
constexpr long kBaseKib = 32 * 1024;
constexpr long kPerInputKib = 4;
#endif

// The processors this process may run on.
unsigned processors_here() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1u;
}

// The most threads a batch may hold on `processors` processors, whatever its size: the main
// thread, one worker per permit (the light ones, all but two processors of more than three,
// else one, and the heavy one), and two engine output readers for each conversion running on
// them, with room for readers of conversions just ended, which on a busy machine may take a
// while to wind down.
long batch_thread_ceiling(unsigned processors) {
  const long permits = (processors > 3 ? processors - 2 : 1) + 1;
  return 1 + permits + 8 * permits + 16;
}

// A batch of `inputs` inputs, the program shown `processors` processors whatever the machine
// has, ends with every result in input order, while it holds a few threads (a number set by
// the permits, not by the inputs) and memory that grows only by a small amount per input.
void LoadTest::expect_a_batch_in_order(int inputs, unsigned processors) {
  for (int i = 0; i < inputs; ++i) {
    write_text(dir_ / "in" / fmt::format("f{:05}.txt", i), fmt::format("input {}\n", i));
  }
  Usage usage;
  const auto start = std::chrono::steady_clock::now();
  const int code = run({"batch", (dir_ / "in" / "*.txt").string(), "--to", "md", "--origin",
                        origin().string(), "--out-dir", (dir_ / "out").string(), "--json"},
                       &usage, processors);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(code, 0) << output_.substr(0, 2000);

  const auto record = nlohmann::json::parse(output_, nullptr, false);
  ASSERT_FALSE(record.is_discarded()) << output_.substr(0, 2000);
  EXPECT_EQ(record["ok"], true);
  const auto& results = record["results"];
  ASSERT_EQ(results.size(), static_cast<std::size_t>(inputs));
  int wrong = 0;
  for (int i = 0; i < inputs && wrong < 5; ++i) {
    const auto& result = results[static_cast<std::size_t>(i)];
    const std::string name = fmt::format("f{:05}", i);
    const bool right =
        result.value("ok", false) &&
        result.value("input", "") == (dir_ / "in" / (name + ".txt")).string() &&
        result.value("output", "") == (dir_ / "out" / (name + ".md")).string() &&
        read_text(dir_ / "out" / (name + ".md")) == fmt::format("input {}\n", i);
    if (!right) {
      ++wrong;
      ADD_FAILURE() << "result " << i << ": " << result.dump();
    }
  }

  EXPECT_LE(usage.most_threads, batch_thread_ceiling(processors)) << "threads of the batch";
  EXPECT_LE(usage.peak_memory_kib, kBaseKib + kPerInputKib * inputs) << "peak memory of the batch";
  std::printf("batch of %d on %u processors: %.0f s, at most %ld threads (ceiling %ld), peak memory %ld KiB "
              "(%.1f KiB per input)\n",
              inputs, processors, seconds, usage.most_threads, batch_thread_ceiling(processors),
              usage.peak_memory_kib, static_cast<double>(usage.peak_memory_kib) / inputs);
}

// Several permits: the inputs finish out of order, which the results must not show.
TEST_F(LoadTest, LargeBatchWithSeveralPermitsGivesEveryResultInOrder) { expect_a_batch_in_order(3000, 8); }

// One permit: the inputs run one after another, each on the same worker (fewer of them, as
// they take longest this way).
TEST_F(LoadTest, LargeBatchWithOnePermitGivesEveryResultInOrder) { expect_a_batch_in_order(500, 2); }

// `files` files dropped at once into a folder watched by the program, which is shown
// `processors` processors whatever the machine has, are each converted exactly once.
void LoadTest::expect_each_dropped_file_converted_once(int files, unsigned processors) {
  ASSERT_EQ(run({"preset", "save", "load", "--to", "md"}), 0) << output_;
  const fs::path inbox = dir_ / "inbox";
  const fs::path drop = dir_ / "drop";  // same file system, so that a rename moves a file in
  fs::create_directories(inbox);
  fs::create_directories(drop);

  const fs::path log = dir_ / "watch.log";
  const pid_t watch = start_child(
      kProgram, {"watch", inbox.string(), "--preset", "load", "--origin", origin().string()}, log, processors);
  // The folder is watched once the program says where the outputs go: its first line comes
  // before, and a file dropped then (as a busy machine may make it) is never seen.
  if (wait_for(watch, [&] { return read_text(log).find("(outputs → ") != std::string::npos; }) != Waited::Reached) {
    FAIL() << "the folder was never watched: " << stop_child(watch, log);
  }

  for (int i = 0; i < files; ++i) {
    write_text(drop / fmt::format("p{:04}.txt", i), fmt::format("page {}\n", i));
  }
  for (int i = 0; i < files; ++i) {
    const std::string name = fmt::format("p{:04}.txt", i);
    fs::rename(drop / name, inbox / name);
  }

  auto count_lines = [&](std::string_view prefix) {
    std::istringstream lines(read_text(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  };
  // Hundreds of conversions take minutes on a busy machine: the wait goes on while they do,
  // and ends when none has come for a state's limit.
  Waited all_seen = Waited::Reached;
  for (int seen = 0; all_seen == Waited::Reached && seen < files;) {
    const int before = seen;
    all_seen = wait_for(watch, [&] { return (seen = count_lines("converted ")) > before; });
  }
  // A last file, dropped once every other was converted: its conversion comes after that of
  // any file that a change seen before it (one the conversions themselves made, say) would
  // have the watch convert again, since it settles last and sorts last.
  const std::string last = "zz-last.txt";
  if (all_seen == Waited::Reached) {
    write_text(drop / last, "the last page\n");
    fs::rename(drop / last, inbox / last);
    all_seen = wait_for(watch, [&] { return count_lines("converted " + last) > 0; });
  }
  const std::string report = stop_child(watch, log);
  ASSERT_EQ(all_seen, Waited::Reached) << count_lines("converted ") << " of " << files + 1 << " converted; " << report;

  std::map<std::string, int> conversions;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("watching ")) continue;
    ASSERT_TRUE(line.starts_with("converted ")) << line;
    const auto arrow = line.find(" → ");
    ASSERT_NE(arrow, std::string::npos) << line;
    ++conversions[fs::path(line.substr(10, arrow - 10)).filename().string()];
  }
  EXPECT_EQ(conversions.size(), static_cast<std::size_t>(files) + 1);
  for (const auto& [name, times] : conversions) EXPECT_EQ(times, 1) << name;

  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(inbox / "converted")) {
    outputs.push_back(entry.path().filename().string());
  }
  std::sort(outputs.begin(), outputs.end());
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(files) + 1);
  EXPECT_EQ(outputs.back(), "zz-last.md");
  for (int i = 0; i < files; ++i) {
    const std::string name = fmt::format("p{:04}.md", i);
    EXPECT_EQ(outputs[static_cast<std::size_t>(i)], name);
    EXPECT_EQ(read_text(inbox / "converted" / name), fmt::format("page {}\n", i)) << name;
  }
}

// Several permits: the files convert side by side.
TEST_F(LoadTest, ThousandFilesDroppedIntoAWatchedFolderWithSeveralPermitsAreEachConvertedOnce) {
  expect_each_dropped_file_converted_once(1000, 8);
}

// One permit: the files convert one after another (fewer of them, as they take longest this
// way).
TEST_F(LoadTest, FiveHundredFilesDroppedIntoAWatchedFolderWithOnePermitAreEachConvertedOnce) {
  expect_each_dropped_file_converted_once(500, 2);
}

// SIGTERM at random moments of a batch of `inputs` quick conversions (starts follow one
// another closely, so many a signal comes while one is under way), the program shown
// `processors` processors whatever the machine has: the program ends by it, and once nothing
// it started runs, no staging file is left beside the outputs.
//
// Each moment is a state of the batch, not a time: a random number of inputs done, then a
// random part of one input's time. A moment drawn from the time of an earlier whole batch
// would fall after the end whenever the machine got less busy since, and then the stops
// would test nothing.
void LoadTest::expect_stops_to_leave_no_staging_file(int inputs, unsigned processors) {
  constexpr int kStops = 100;
  for (int i = 0; i < inputs; ++i) {
    write_text(dir_ / "in" / fmt::format("q{:03}.txt", i), fmt::format("quick {}\n", i));
  }
  const std::vector<std::string> args = {"batch", (dir_ / "in" / "*.txt").string(), "--to", "md", "--origin",
                                         origin().string(), "--out-dir", (dir_ / "out").string(),
                                         "--collision", "overwrite"};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(args, nullptr, processors), 0) << output_.substr(0, 2000);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  // Up to the last input but one: the last may well finish within the part of its time.
  std::uniform_int_distribution<int> done_before(0, inputs - 2);
  std::uniform_int_distribution<long> part_of_one(0, whole.count() / inputs);
  const fs::path log = dir_ / "stopped.log";
  auto inputs_done = [&] {
    std::istringstream lines(read_text(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find("] done -> ") != std::string::npos ? 1 : 0;
    return n;
  };
  int stopped = 0;
  for (int n = 0; n < kStops; ++n) {
    const int done = done_before(random);
    const auto delay = std::chrono::microseconds(part_of_one(random));
    const std::string moment = fmt::format("{} us after {} inputs done", delay.count(), done);
    const pid_t pid = start_child(kProgram, args, log, processors);
    wait_for(pid, [&] { return inputs_done() >= done; });
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const Ended ended = wait_child(pid);
    EXPECT_TRUE(ended.signal == SIGTERM || ended.exit_code == 0) << moment << ": " << read_text(log).substr(0, 2000);
    stopped += ended.signal == SIGTERM ? 1 : 0;
    EXPECT_TRUE(wait_until([&] { return running_with(dir_).empty(); }))
        << moment << ": processes of the stopped program still run";
    end_leftovers(dir_);
    std::vector<std::string> staging;
    for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.')) staging.push_back(name);
    }
    EXPECT_EQ(staging, std::vector<std::string>{}) << moment;
    for (const std::string& name : staging) fs::remove(dir_ / "out" / name);
  }
  std::printf("%d of %d batches of %d inputs on %u processors ended by SIGTERM (one batch: %lld ms)\n", stopped,
              kStops, inputs, processors, static_cast<long long>(whole.count() / 1000));
  // Every signal is sent with inputs still to convert, so most find the batch under way: a
  // program that finished its batches whatever the signal would end each with 0.
  EXPECT_GE(stopped, kStops / 2);
}

// One conversion at a time. Sixteen inputs give a batch its start, its middle and its end: a
// longer batch adds only more moments like those of its middle, each stop paying for them.
TEST_F(LoadTest, BatchWithOnePermitStoppedBySigtermAtAnyMomentLeavesNoStagingFile) {
  expect_stops_to_leave_no_staging_file(16, 2);
}

// Several conversions side by side, so that a signal finds several staging files under way
// (more inputs than the six light conversions eight processors run at once, so that some
// wait their turn).
TEST_F(LoadTest, BatchWithSeveralPermitsStoppedBySigtermAtAnyMomentLeavesNoStagingFile) {
  expect_stops_to_leave_no_staging_file(16, 8);
}

// An extraction of 10,000 entries in 500 folders that its target already holds (every file
// "v1" there, "v2" in the archive), stopped as its move begins while twice the processors
// run busy loops beside it (from the moment the extractor hands the entries over): the
// program ends by the signal with the target all old or all new and nothing else in it but
// its work folder (the files an update replaced, which the next extraction removes).
TEST_F(LoadTest, AnExtractionStoppedAsItsMoveBeginsOnABusyMachineLeavesItsTargetWhole) {
  constexpr int kTop = 100, kSub = 5, kFiles = 20;
  constexpr std::size_t kEntries = kTop * kSub * kFiles;
  namespace support = vantorix::test_support;
  support::write_entry_tree(dir_ / "src", kTop, kSub, kFiles, "v2");
  ASSERT_EQ(std::system(fmt::format("cd '{}' && tar -cf ../many.tar d*", (dir_ / "src").string()).c_str()), 0);
  const fs::path target = dir_ / "target";
  support::MoveInWatch watch(support::write_entry_tree(target, kTop, kSub, kFiles, "v1"));

  const pid_t pid = start_child(kProgram, {"extract", (dir_ / "many.tar").string(), "--out-dir", target.string(),
                                           "--origin", origin().string()},
                                dir_ / "extract.log");
  const auto handed_over = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      if (entry.path().filename().string().starts_with(".vantorix-extract.") && fs::exists(entry.path() / "entries")) {
        return true;
      }
    }
    return false;
  };
  const Waited handed = wait_for(pid, handed_over);
  if (handed != Waited::Reached) FAIL() << "the entries were never handed over: " << stop_child(pid, dir_ / "extract.log");
  // The busy loops share this process's processors (those `taskset` left it, say).
  std::vector<pid_t> busy;
  for (unsigned i = 0; i < 2 * processors_here(); ++i) {
    const pid_t loop = ::fork();
    if (loop == 0) {
      while (true) {
      }
    }
    if (loop > 0) busy.push_back(loop);
  }
  bool moving = false;
  const auto deadline = std::chrono::steady_clock::now() + kStateLimit;
  while (!moving && !child_ended(pid) && std::chrono::steady_clock::now() < deadline) {
    moving = watch.moved_in(std::chrono::milliseconds(20));
  }
  if (moving) ::kill(pid, SIGTERM);
  if (!moving) ::kill(pid, SIGKILL);  // it ended, or its move never began
  const Ended ended = wait_child(pid);
  for (const pid_t loop : busy) {
    ::kill(loop, SIGKILL);
    ::waitpid(loop, nullptr, 0);
  }
  ASSERT_TRUE(moving) << "the move never began; the extraction " << describe(ended) << ": "
                      << read_text(dir_ / "extract.log");
  EXPECT_EQ(ended.signal, SIGTERM) << read_text(dir_ / "extract.log");
  std::vector<std::string> work;
  for (const auto& entry : fs::directory_iterator(target)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && !name.starts_with(".vantorix-extract.")) work.push_back(name);
  }
  EXPECT_EQ(work, std::vector<std::string>{});
  const support::FileCount count = support::count_target_files_reading(target, "v2");
  EXPECT_EQ(count.files, kEntries);
  EXPECT_TRUE(count.reading == 0 || count.reading == kEntries) << count.reading << " of the files are new";
}

// Whether the file system holding `path` frees a file's blocks at once (it is mounted with
// "discard"), and its type.
std::pair<bool, std::string> frees_blocks_at_once(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {false, "?"};
  const std::string device = fmt::format("{}:{}", major(info.st_dev), minor(info.st_dev));
  std::istringstream mounts(read_text("/proc/self/mountinfo"));
  std::pair<bool, std::string> found{false, "?"};
  std::size_t deepest = 0;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, options, field;
    fields >> id >> parent >> numbers >> root >> point >> options;
    if (numbers != device || !path.string().starts_with(point) || point.size() < deepest) continue;
    std::string type, source, super_options;
    while (fields >> field && field != "-") {
    }
    fields >> type >> source >> super_options;
    const std::string all = "," + options + "," + super_options + ",";
    deepest = point.size();
    found = {all.find(",discard,") != std::string::npos || all.find(",discard=sync,") != std::string::npos, type};
  }
  return found;
}

// A file system of its own, mounted with "discard" at `point` on a loop device (as root), and
// unmounted when dropped; `made` says whether it could be made.
struct DiscardingFileSystem {
  DiscardingFileSystem(const fs::path& image, const fs::path& at) : point(at) {
    fs::create_directories(point);
    made = ::geteuid() == 0 &&
           std::system(fmt::format("truncate -s 2G '{0}' && mkfs.ext4 -q -F -i 4096 '{0}' >/dev/null 2>&1 && "
                                   "mount -o loop,discard '{0}' '{1}'",
                                   image.string(), point.string())
                           .c_str()) == 0;
  }
  ~DiscardingFileSystem() {
    if (made) (void)std::system(fmt::format("umount '{0}' || umount -l '{0}'", point.string()).c_str());
  }
  fs::path point;
  bool made = false;
};

// A tar archive at `path` of the files `write_entry_tree` writes, each reading `text`.
void write_entry_archive(const fs::path& path, int top, int sub, int files, std::string_view text) {
  archive* tar = archive_write_new();
  archive_write_set_format_pax_restricted(tar);
  ASSERT_EQ(archive_write_open_filename(tar, path.c_str()), ARCHIVE_OK) << archive_error_string(tar);
  archive_entry* entry = archive_entry_new();
  for (int t = 0; t < top; ++t) {
    for (int s = 0; s < sub; ++s) {
      for (int f = 0; f < files; ++f) {
        archive_entry_clear(entry);
        archive_entry_set_pathname(entry, fmt::format("d{:04}/s{:02}/f{:02}.txt", t, s, f).c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(text.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        ASSERT_EQ(archive_write_header(tar, entry), ARCHIVE_OK) << archive_error_string(tar);
        archive_write_data(tar, text.data(), text.size());
      }
    }
  }
  archive_entry_free(entry);
  EXPECT_EQ(archive_write_close(tar), ARCHIVE_OK);
  archive_write_free(tar);
}

// An update of 100,000 files in 5,000 folders, every file of its target replaced, stopped by
// SIGTERM as its first entry moves in, on a file system that frees a file's blocks at once
// (where freeing them during the move held a stop for many seconds): the program ends by the
// signal, with its target complete and new; only its work folder, holding the files replaced,
// may be left for the next extraction to remove. It runs on a file system of its own (as
// root, on a loop device), so that what else frees blocks on the machine's disk meanwhile
// neither holds its move nor makes its 200,000 files slow to write and remove; else on the
// test folder's, which may or may not free blocks at once.
TEST_F(LoadTest, AnUpdateOfAHundredThousandFilesStoppedAtItsFirstRenameEndsPromptlyAndComplete) {
  constexpr int kTop = 250, kSub = 20, kFiles = 20;
  constexpr std::size_t kEntries = kTop * kSub * kFiles;
  namespace support = vantorix::test_support;
  DiscardingFileSystem own(dir_ / "discarding.img", dir_ / "discarding");
  auto [discarding, type] = frees_blocks_at_once(dir_);
  const fs::path place = own.made ? own.point : dir_;
  if (own.made) type = "ext4 on a loop device";
  std::printf("the update runs on %s, which %s\n", type.c_str(),
              own.made || discarding ? "frees a file's blocks at once (discard)"
                                     : "does not free blocks at once; no file system of the test's own could be made "
                                       "(that takes root and a loop device)");

  ASSERT_NO_FATAL_FAILURE(write_entry_archive(dir_ / "many.tar", kTop, kSub, kFiles, "v2"));
  const fs::path target = place / "target";
  support::MoveInWatch watch(support::write_entry_tree(target, kTop, kSub, kFiles, "v1"));
  const pid_t pid = start_child(kProgram, {"extract", (dir_ / "many.tar").string(), "--out-dir", target.string(),
                                           "--origin", origin().string()},
                                dir_ / "extract.log");
  const auto running = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  bool moving = false;
  while (!moving && running()) moving = watch.moved_in(std::chrono::milliseconds(5));
  const auto signalled = std::chrono::steady_clock::now();
  if (moving) ::kill(pid, SIGTERM);
  const bool ended = wait_until([&] { return !running(); }, std::chrono::minutes(2));
  const auto after_signal = std::chrono::steady_clock::now() - signalled;
  if (!ended) kill_child(pid);
  const Ended how = wait_child(pid);
  ASSERT_TRUE(moving) << "the extraction ended before its move began: " << read_text(dir_ / "extract.log");
  ASSERT_TRUE(ended) << "the stopped update still ran 2 minutes after the signal";
  std::printf("stopped at its first rename, the update ended %lld ms after the signal\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after_signal).count()));
  EXPECT_EQ(how.signal, SIGTERM) << read_text(dir_ / "extract.log");

  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(target)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && !name.starts_with(".vantorix-extract.")) hidden.push_back(name);
  }
  const support::FileCount count = support::count_target_files_reading(target, "v2");
  EXPECT_EQ(count.files, kEntries);
  EXPECT_EQ(count.reading, kEntries);
  EXPECT_EQ(hidden, std::vector<std::string>{});
}

}  // namespace
}  // namespace vantorix_tests
