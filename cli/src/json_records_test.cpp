/*
 * Tests for the JSON record builders: the message classifier's rule order, the compact key-ordered
 * text of the envelope and error records, the code texts, and how paths are made absolute. The
 * path tests run inside a fixture that creates a private folder and makes it the current one, so
 * relative inputs have a known base. Expected texts are built from that canonical folder.
 */
#include "json_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantorix::cli {
namespace {

namespace fs = std::filesystem;

// Each case exercises a boundary of a rule: a substring match anywhere versus a prefix only, the
// trailing space after "converter pack:", letter case, a leading space, and the empty message.
TEST(ClassifyErrorCode, FirstMatchingRuleDecides) {
  struct Case {
    std::string_view message;
    std::string_view code;
  };
  const Case cases[] = {
      {"installing converter pack: fetch failed: 404", "pack-failed"},
      {"converter pack: x; no route for png → zzz", "pack-failed"},
      {"converter pack:x", "failed"},
      {"converter pack:no route for a", "no-route"},
      {"no route for heic → zzz", "no-route"},
      {"target `zzz` is not wired", "no-route"},
      {"read error: No such file", "unreadable"},
      {"read error:", "unreadable"},
      {"Read error: x", "failed"},
      {" read error: x", "failed"},
      {"could not detect the format of a.bin", "unknown-format"},
      {"could not detect the format of", "unknown-format"},
      {"x could not detect the format of", "failed"},
      {"engine `Libvips` exited with status 1: boom", "failed"},
      {"", "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_code(c.message), c.code) << c.message;
}

TEST(CliRecords, EnvelopeAndErrorRecordWrittenCompactInKeyOrder) {
  // The writer emits keys in sorted order, so "ok" always precedes "schema"; an array payload is
  // dropped entirely.
  EXPECT_EQ(json::write_compact(build_ok_record(json::Value::object())), R"({"ok":true,"schema":1})");
  EXPECT_EQ(json::write_compact(build_ok_record(json::Value::array({1, 2}))),
            R"({"ok":true,"schema":1})");
  EXPECT_EQ(json::write_compact(build_ok_record({{"zeta", 2}, {"alpha", "a"}})),
            R"({"alpha":"a","ok":true,"schema":1,"zeta":2})");
  // The tab is escaped as \t while the non-ASCII letter passes through unescaped.
  EXPECT_EQ(json::write_compact(
                build_error_record({"bad\tthing é", ErrorCode::BadUsage}, std::nullopt)),
            "{\"code\":\"bad-usage\",\"error\":\"bad\\tthing é\",\"ok\":false,\"schema\":1}");
}

TEST(CliRecords, ErrorCodeTexts) {
  const std::pair<ErrorCode, std::string_view> cases[] = {
      {ErrorCode::NoRoute, "no-route"},       {ErrorCode::UnknownFormat, "unknown-format"},
      {ErrorCode::Unreadable, "unreadable"},  {ErrorCode::NoInputs, "no-inputs"},
      {ErrorCode::BadUsage, "bad-usage"},     {ErrorCode::PackFailed, "pack-failed"},
      {ErrorCode::Failed, "failed"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(error_code_text(code), text);
}

// Each test works inside its own folder under the system temp directory, named by the process id.
class CliPathText : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("cli-records-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "real");
    // The folder is canonicalised before it becomes the current one, so expectations match
    // canonical output even when the temp directory is reached through a link.
    dir_ = fs::canonical(dir_);
    fs::current_path(dir_);
  }
  // Restoring the old current folder before removal avoids leaving the process inside a deleted
  // directory.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_;
  fs::path dir_;
};

// The existing input is canonicalised, while the output "out.jpg" does not exist and is only
// joined onto the current folder.
TEST_F(CliPathText, InputResultsCarryAbsolutePaths) {
  std::ofstream(dir_ / "real" / "in.png") << "x";
  EXPECT_EQ(json::write_compact(build_input_result("real/in.png", fs::path("out.jpg"))),
            fmt::format(R"({{"input":"{0}/real/in.png","ok":true,"output":"{0}/out.jpg"}})",
                        dir_.string()));
  // A missing input still gets an absolute path, and its "read error:" message maps to unreadable.
  EXPECT_EQ(json::write_compact(build_input_result(
                "gone.png", std::unexpected(std::string("read error: gone")))),
            fmt::format(R"({{"code":"unreadable","error":"read error: gone","input":"{}/gone.png","ok":false}})",
                        dir_.string()));
}

TEST_F(CliPathText, AbsolutePathText) {
  std::ofstream(dir_ / "real" / "f.txt") << "x";
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // Existing: canonical, links resolved. Missing: joined onto the current folder, ".." kept.
  EXPECT_EQ(absolute_path_text("link/f.txt"), (dir_ / "real" / "f.txt").string());
  EXPECT_EQ(absolute_path_text("missing.png"), (dir_ / "missing.png").string());
  // Since the path is missing it is only joined, so the ".." stays in the text.
  EXPECT_EQ(absolute_path_text("../x.png"), dir_.string() + "/../x.png");
  // Joining onto the current folder keeps an absolute path as it is.
  EXPECT_EQ(absolute_path_text("/nowhere/a.png"), "/nowhere/a.png");
  // The invalid byte 0xFF comes out as the UTF-8 replacement character, so path text is always
  // valid UTF-8.
  EXPECT_EQ(absolute_path_text("caf\xff.png"), dir_.string() + "/caf\xEF\xBF\xBD.png");
}

}  // namespace
}  // namespace vantorix::cli
