// Load: a batch of 10,000 inputs through a fast fake engine ends with every result, in
// input order, and with memory that stays within a fixed amount per input (a batch starts
// one worker thread per input); 1,000 files dropped into a watched folder at once are each
// converted exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crash/child_process.h"
#include "origin/test_origin.h"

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
  }

  fs::path origin() const { return dir_ / "origin"; }

  int run(const std::vector<std::string>& args, long* max_rss_kib = nullptr) {
    const pid_t pid = start_child(kProgram, args, dir_ / "run.log");
    const Ended ended = wait_child(pid);
    output_ = read_text(dir_ / "run.log");
    if (max_rss_kib != nullptr) *max_rss_kib = ended.max_rss_kib;
    return ended.exit_code;
  }

  fs::path dir_;
  std::string output_;
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps shadow memory and a quarantine of freed blocks besides.
constexpr long kBaseKib = 512 * 1024;
constexpr long kPerInputKib = 192;
#else
constexpr long kBaseKib = 64 * 1024;
constexpr long kPerInputKib = 48;
#endif

TEST_F(LoadTest, BatchOfTenThousandInputsGivesEveryResultInOrder) {
  constexpr int kInputs = 10000;
  for (int i = 0; i < kInputs; ++i) {
    write_text(dir_ / "in" / fmt::format("f{:05}.txt", i), fmt::format("input {}\n", i));
  }
  long max_rss_kib = 0;
  const int code = run({"batch", (dir_ / "in" / "*.txt").string(), "--to", "md", "--origin",
                        origin().string(), "--out-dir", (dir_ / "out").string(), "--json"},
                       &max_rss_kib);
  ASSERT_EQ(code, 0) << output_.substr(0, 2000);

  const auto record = nlohmann::json::parse(output_, nullptr, false);
  ASSERT_FALSE(record.is_discarded()) << output_.substr(0, 2000);
  EXPECT_EQ(record["ok"], true);
  const auto& results = record["results"];
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kInputs));
  int wrong = 0;
  for (int i = 0; i < kInputs && wrong < 5; ++i) {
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

  const long budget_kib = kBaseKib + kPerInputKib * kInputs;
  EXPECT_LE(max_rss_kib, budget_kib) << "peak memory of the batch";
  std::printf("batch of %d: peak memory %ld KiB (%.1f KiB per input)\n", kInputs, max_rss_kib,
              static_cast<double>(max_rss_kib) / kInputs);
}

TEST_F(LoadTest, ThousandFilesDroppedIntoAWatchedFolderAreEachConvertedOnce) {
  constexpr int kFiles = 1000;
  ASSERT_EQ(run({"preset", "save", "load", "--to", "md"}), 0) << output_;
  const fs::path inbox = dir_ / "inbox";
  const fs::path drop = dir_ / "drop";  // same file system, so that a rename moves a file in
  fs::create_directories(inbox);
  fs::create_directories(drop);

  const fs::path log = dir_ / "watch.log";
  const pid_t watch = start_child(
      kProgram, {"watch", inbox.string(), "--preset", "load", "--origin", origin().string()}, log);
  ASSERT_TRUE(wait_until([&] { return read_text(log).starts_with("watching "); }, 30s))
      << read_text(log);

  for (int i = 0; i < kFiles; ++i) {
    write_text(drop / fmt::format("p{:04}.txt", i), fmt::format("page {}\n", i));
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("p{:04}.txt", i);
    fs::rename(drop / name, inbox / name);
  }

  auto count_lines = [&](std::string_view prefix) {
    std::istringstream lines(read_text(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  };
  const bool all_seen = wait_until([&] { return count_lines("converted ") >= kFiles; }, 240s);
  // Long enough past the settle time for a second conversion of any file to show.
  std::this_thread::sleep_for(1500ms);
  kill_child(watch);
  ASSERT_TRUE(all_seen) << count_lines("converted ") << " of " << kFiles << " converted";

  std::map<std::string, int> conversions;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("watching ")) continue;
    ASSERT_TRUE(line.starts_with("converted ")) << line;
    const auto arrow = line.find(" → ");
    ASSERT_NE(arrow, std::string::npos) << line;
    ++conversions[fs::path(line.substr(10, arrow - 10)).filename().string()];
  }
  EXPECT_EQ(conversions.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, times] : conversions) EXPECT_EQ(times, 1) << name;

  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(inbox / "converted")) {
    outputs.push_back(entry.path().filename().string());
  }
  std::sort(outputs.begin(), outputs.end());
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("p{:04}.md", i);
    EXPECT_EQ(outputs[static_cast<std::size_t>(i)], name);
    EXPECT_EQ(read_text(inbox / "converted" / name), fmt::format("page {}\n", i)) << name;
  }
}

}  // namespace
}  // namespace vantorix_tests
