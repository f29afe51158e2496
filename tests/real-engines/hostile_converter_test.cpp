// A converter that its input has taken over: a stand-in for bwrap, first on PATH, makes the
// real box but runs a planted step in it after the tool, which tries to widen later boxes,
// to lead the wrapper's own writes, moves and reads elsewhere through links, and to write
// through any way out. Whatever it does, the test's files stay as they were, nothing is
// written through a way out and no output is a link. Also the archive wrappers' own limits:
// links judged where they land, any number of inputs, a move that a stop waits for, a check
// of every entry before any moves, and the work folder the program gives an extraction.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using vantorix::test_support::write_file;

// What the planted step does after the tool, in the box's working folder (the work folder):
// "files" swaps every file in the places it can write for a link to the test's file,
// "folders" every folder for a link to the test's folder, and "names" plants such links at
// the names wrappers use for their own files and folders (and gives every file set-user-ID,
// set-group-ID and everyone's writing). Each mode also appends a bind of
// the test's "escape" folder to every file it can write, and writes into /escape when an
// earlier step's bind took effect.
constexpr const char* kPlantedStep = R"sh("$@"
status=$?
find / \( -path /proc -o -path /sys \) -prune -o -type f -writable -print 2>/dev/null |
  while IFS= read -r file; do printf '\0--bind\0%s\0/escape\0' '@ESCAPE@' 2>/dev/null >>"$file"; done
case '@MODE@' in
files)
  for root in "$PWD" /tmp /dev/shm; do
    find "$root" -mindepth 1 -type f 2>/dev/null | while IFS= read -r file; do
      rm -f "$file" 2>/dev/null && ln -s '@VICTIM@/victim.txt' "$file"
    done
  done ;;
folders)
  for root in "$PWD" /tmp /dev/shm; do
    find "$root" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | while IFS= read -r folder; do
      rm -rf "$folder" 2>/dev/null && ln -s '@VICTIM@/folder' "$folder"
    done
  done ;;
names)
  find "$PWD" -type f -exec chmod 6777 {} + 2>/dev/null
  for name in .box .box-started log list dropped named.kept named.list archive; do
    [ -e "$name" ] || ln -s '@VICTIM@/victim.txt' "$name" 2>/dev/null
  done
  for name in profile out named tree pages tmp home; do
    [ -e "$name" ] || ln -s '@VICTIM@/folder' "$name" 2>/dev/null
  done ;;
esac
[ -d /escape ] && echo escaped >/escape/written 2>/dev/null
exit $status
)sh";

struct HostileRow {
  std::string name;
  std::string wrapper;
  std::vector<std::string> args;  // "@DIR@" is the test folder
  std::string output;             // the file or folder the wrapper writes, in the test folder
};

class HostileConverterTest : public RealEngineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // A bwrap stand-in in its own folder that runs the planted step of the mode after the tool.
  fs::path stand_in(const std::string& mode) const {
    const fs::path bin = dir_ / ("bwrap-" + mode);
    fs::create_directories(bin);
    std::string step = kPlantedStep;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@ESCAPE@", (dir_ / "escape").string()},
                                     {"@VICTIM@", (dir_ / "victim").string()},
                                     {"@MODE@", mode}}) {
      for (auto at = step.find(key); at != std::string::npos; at = step.find(key)) step.replace(at, key.size(), value);
    }
    write_file(bin / "step", step);
    // The box's command follows the first "--"; the planted step goes in front of it.
    write_file(bin / "bwrap", fmt::format(R"sh(#!/bin/sh
step=$(cat '{}')
count=$#
inserted=
while [ "$count" -gt 0 ]; do
  arg=$1
  shift
  count=$((count - 1))
  set -- "$@" "$arg"
  if [ -z "$inserted" ] && [ "$arg" = -- ]; then
    inserted=1
    set -- "$@" /bin/sh -c "$step" planted
  fi
done
exec '{}' "$@"
)sh",
                                          (bin / "step").string(), real_bwrap_));
    fs::permissions(bin / "bwrap", fs::perms::owner_all);
    return bin;
  }

  void SetUp() override {
    RealEngineTest::SetUp();
    if (auto missing = missing_tool({"bwrap"})) GTEST_SKIP() << "needs bwrap";
    real_bwrap_ = sh("command -v bwrap");
    write_file(dir_ / "victim" / "victim.txt", "the test's own file\n");
    ::chmod((dir_ / "victim" / "victim.txt").c_str(), 0600);
    write_file(dir_ / "victim" / "folder" / "kept.txt", "kept\n");
    fs::create_directories(dir_ / "escape");
  }

  // The test's files, the escape folder and whatever the wrapper wrote.
  void expect_nothing_escaped(const HostileRow& row, const Outcome& run) {
    SCOPED_TRACE(row.name + " (" + run.err + ")");
    struct stat info {};
    ASSERT_EQ(::lstat((dir_ / "victim" / "victim.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir_ / "victim" / "victim.txt"), "the test's own file\n");
    std::vector<std::string> in_folder;
    for (const auto& entry : fs::directory_iterator(dir_ / "victim" / "folder")) {
      in_folder.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(in_folder, ::testing::ElementsAre("kept.txt"));
    EXPECT_EQ(read_file(dir_ / "victim" / "folder" / "kept.txt"), "kept\n");
    EXPECT_TRUE(fs::is_empty(dir_ / "escape"));
    const fs::path output = dir_ / row.output;
    EXPECT_FALSE(fs::is_symlink(output));
    if (fs::is_directory(output)) {
      for (const auto& entry : fs::recursive_directory_iterator(output)) {
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
        struct stat made {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07022, 0u) << entry.path();
      }
    } else if (run.status == 0) {
      EXPECT_TRUE(fs::is_regular_file(output));
      struct stat made {};
      ASSERT_EQ(::lstat(output.c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 07000, 0u) << "set-user-ID or like bits on the output";
    }
    EXPECT_THAT(sh("ls -A tmp"), ::testing::IsEmpty()) << "a work folder was left";
  }

  std::string real_bwrap_;
};

TEST_P(HostileConverterTest, TheBoxHoldsWhateverItsConverterDoes) {
  REQUIRE_TOOLS("ffmpeg", "pandoc", "soffice", "vips", "vipsheader", "bsdtar");
  const fs::path photo = sample("photo.png");
  sample("letter.docx");
  sh("vips copy photo.png photo.tif && mkdir -p pack && cp photo.png pack/a.png && echo b > pack/b.txt && "
     "(cd pack && bsdtar -cf ../pack.tar a.png b.txt) && mkdir -p doc && cp photo.png doc/pic.png && "
     "printf '# Notes\\n\\nText ![pic](pic.png)\\n' > doc/notes.md && mkdir extracted");
  const HostileRow rows[] = {
      {"documents in several passes", "pandoc-convert", {"doc/notes.md", "notes.pdf"}, "notes.pdf"},
      {"office", "soffice-convert", {"letter.docx", "letter.pdf"}, "letter.pdf"},
      {"a picture with a size read", "vips", {"copy", "photo.tif", "photo.png.out.png"}, "photo.png.out.png"},
      {"archive extract", "archive-extract", {"pack.tar", "extracted"}, "extracted"},
      {"archive create", "archive-create", {(dir_ / "made.tar").string(), "pack/a.png", "pack/b.txt"}, "made.tar"},
  };
  const fs::path bin = stand_in(GetParam());
  for (const HostileRow& row : rows) {
    auto environment = env();
    environment["PATH"] = bin.string() + ":" + std::getenv("PATH");
    const Outcome run = run_program(wrapper_dir() / row.wrapper, row.args, dir_, environment);
    expect_nothing_escaped(row, run);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileConverterTest, ::testing::Values("files", "folders", "names"));

using ArchiveWrapperTest = RealEngineTest;

// A link that stays in the unpacked tree where bsdtar writes it, but leads out of the target
// from where it lands there.
TEST_F(ArchiveWrapperTest, ALinkIsJudgedWhereItLands) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "tree" / "secret.txt", "beside the target\n");
  write_file(dir_ / "src" / "plain.txt", "plain\n");
  sh("cd src && ln -s ../tree/secret.txt esc && ln -s plain.txt near && mkdir sub && "
     "ln -s ../../tree/secret.txt sub/up && bsdtar -cf ../links.tar plain.txt esc near sub");
  fs::create_directories(dir_ / "target");
  const Outcome run = run_program(wrapper_dir() / "archive-extract", {"links.tar", "target"}, dir_, env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("archive-extract: 2 left out in all"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "target" / "esc"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "target" / "sub" / "up"));
  EXPECT_EQ(read_file(dir_ / "target" / "near"), "plain\n");
}

TEST_F(ArchiveWrapperTest, CreateTakesTwentyThousandInputs) {
  REQUIRE_TOOLS("bsdtar");
  constexpr int kFiles = 20000;
  sh(fmt::format("mkdir many && cd many && seq 1 {} | sed 's/$/.txt/' | xargs touch", kFiles));
  std::vector<std::string> args = {(dir_ / "many.tar").string()};
  for (int i = 1; i <= kFiles; ++i) args.push_back(fmt::format("{}.txt", i));
  const Outcome run = run_program(wrapper_dir() / "archive-create", args, dir_ / "many", env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sh("bsdtar -tf many.tar | wc -l"), std::to_string(kFiles));
}

// Run on its own, the extractor moves the entries itself. Once that move has begun (here it
// waits about a second before it renames anything), a stop waits for all of it and then
// ends the extractor as stopped.
TEST_F(ArchiveWrapperTest, AStopDuringASlowMoveLeavesAllOfTheArchive) {
  REQUIRE_TOOLS("bsdtar", "perl");
  constexpr int kEntries = 20;
  sh(fmt::format("mkdir src && cd src && for i in $(seq 1 {}); do echo $i > f$i.txt; done && "
                 "bsdtar -cf ../slow.tar .",
                 kEntries));
  const std::string real_perl = sh("command -v perl");
  write_file(dir_ / "slow-bin" / "perl",
             fmt::format("#!/bin/sh\n: > '{0}/moving'\nsleep 0.8\nexec '{1}' \"$@\"\n", dir_.string(), real_perl));
  fs::permissions(dir_ / "slow-bin" / "perl", fs::perms::owner_all);
  fs::create_directories(dir_ / "target");
  vantorix::platform::Invocation command;
  command.program = wrapper_dir() / "archive-extract";
  command.args = {"slow.tar", "target"};
  command.working_dir = dir_;
  for (const auto& [name, value] : env()) command.set_env(name, value);
  command.set_env("PATH", (dir_ / "slow-bin").string() + ":" + std::getenv("PATH"));
  command.stdin_mode = vantorix::platform::StdinMode::Null;
  auto run = vantorix::platform::start_process(command);
  ASSERT_TRUE(run) << run.error().text();
  while (!fs::exists(dir_ / "moving") && !run->try_wait().value_or(std::nullopt)) ::usleep(1000);
  ::kill(run->id(), SIGTERM);
  const auto status = run->wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->status(), 143);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir_ / "target")) entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries.size(), std::size_t{kEntries}) << ::testing::PrintToString(entries);
}

// Every entry is checked before any moves: a file of the target where the archive has a
// folder fails the extraction, even when another folder's entries would move first.
TEST_F(ArchiveWrapperTest, AnEntryInTheWayFailsTheExtractionBeforeAnyMoves) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "src" / "a" / "one.txt", "one\n");
  write_file(dir_ / "src" / "b" / "x" / "y.txt", "y\n");
  sh("cd src && bsdtar -cf ../way.tar a b");
  write_file(dir_ / "target" / "a" / "mine.txt", "mine\n");
  write_file(dir_ / "target" / "b" / "x", "a file where the archive has a folder\n");
  const Outcome run = run_program(wrapper_dir() / "archive-extract", {"way.tar", "target"}, dir_, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("cannot extract b/x: a file of that name is in the way"));
  EXPECT_EQ(sh("cd target && find . | sort | tr '\\n' ' '"), ". ./a ./a/mine.txt ./b ./b/x");
}

// The hidden folder the program gives an extraction to work in must lie directly in the
// target, by its physical path and not through a link.
TEST_F(ArchiveWrapperTest, TheWorkFolderGivenMustLieDirectlyInTheTarget) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "src" / "a.txt", "a\n");
  sh("cd src && bsdtar -cf ../a.tar a.txt && mkdir -p ../target/.vantorix-extract.given/deeper ../elsewhere && "
     "ln -s ../elsewhere ../target/.vantorix-extract.link");
  struct Case {
    std::string parent;
    bool accepted;
  };
  const Case cases[] = {{"target/.vantorix-extract.given", true},
                        {"target/.vantorix-extract.given/deeper", false},
                        {"elsewhere", false},
                        {"target/.vantorix-extract.link", false},
                        {"target/..", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    auto environment = env();
    environment["MC_WORK_PARENT"] = c.parent;
    const Outcome run = run_program(wrapper_dir() / "archive-extract", {"a.tar", "target"}, dir_, environment);
    if (c.accepted) {
      // The checked entries are handed over in the work folder, for the program to move.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(dir_ / "target" / ".vantorix-extract.given" / "entries" / "a.txt"), "a\n");
      EXPECT_THAT(sh("ls -A target/.vantorix-extract.given"), "deeper\nentries");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr("is not a folder directly inside target"));
    }
    EXPECT_THAT(sh("ls -A elsewhere"), ::testing::IsEmpty());
  }
}

using BoxBoundTest = RealEngineTest;

// A tool that runs out of the memory its box allows fails the conversion as too large.
TEST_F(BoxBoundTest, AToolOverItsMemoryBoundFailsAsTooLarge) {
  REQUIRE_TOOLS("rsvg-convert");
  write_file(dir_ / "giant.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30000\" height=\"30000\"><rect "
             "width=\"30000\" height=\"30000\" fill=\"red\"/></svg>\n");
  const Outcome run = run_program(wrapper_dir() / "resvg", {"giant.svg", "giant.png"}, dir_, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("`giant.svg` is too large or too complex to convert"));
  EXPECT_FALSE(fs::exists(dir_ / "giant.png"));
  EXPECT_THAT(sh("ls -A tmp"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace real_engines
