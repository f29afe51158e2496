// A converter that its input has taken over: a stand-in for bwrap, first on PATH, makes the
// real box but runs a planted step in it after the tool, which tries to widen later boxes,
// to lead the wrapper's own writes, moves and reads elsewhere through links (from a process
// that outlives the tool too), and to write through any way out. Whatever it does, the
// test's files stay as they were, nothing is written through a way out, no output is a link
// and nothing of the box runs once bwrap has returned. Also the archive wrappers' own limits:
// links judged where they land, any number of inputs, a move that a stop waits for, a check
// of every entry before any moves, and the work folder the program gives an extraction.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

// What the planted step does after the tool, in the box's working folder (the work folder):
// "files" swaps every file in the places it can write for a link to the test's file,
// "folders" every folder for a link to the test's folder, "names" plants such links at
// the names wrappers use for their own files and folders (and gives every file set-user-ID,
// set-group-ID and everyone's writing), "lists" rewrites the lists a wrapper reads back
// with numbers and names that climb out of the work folder into the test's folder, "mounts"
// leaves links where a next box's mount points would be made if they lay where this box
// wrote: each folder of the work folder is moved aside and made again with a link for each
// of its entries (to a file of that name in the test's folder), and each entry of /tmp and
// /dev/shm becomes a link to the test's folder (where folders that lead to a mount point
// would be made); they lead there through /oldroot, where the host's root is while bwrap
// sets a box up. "closed" leaves folders of mode 000 in every place it can write, one of
// them at the end of a chain of folders whose path passes 4,096 bytes. Each of
// these modes also appends a bind of the test's "escape" folder to every file it can write,
// as a list of arguments of its own (after a NUL, unless the file ends in one), and writes
// into /escape when an earlier step's bind took effect.
//
// "linger" leaves a process of a session of its own that outlives the command: it slows the
// box's first process (SCHED_IDLE, on the processor it keeps busy itself) and, until it is
// killed or for 5 seconds, swaps every file the tool made for a link to the test's file and
// back (renameat2's exchange of two names); its name is @MARKER@, for the test to look for.
//
// Modes of one thing each: "keyring" reads the test's keys, by the session keyring and by
// the kernel's lists of keys, and writes what it read wherever it can; "memory-note" says "not enough memory" and keeps the tool's
// status; "memory-quoted" fails quoting a file name that speaks of memory; "out-of-memory"
// fails saying it ran out; "bound" says what address space bounds it has.
constexpr const char* kPlantedStep = R"sh("$@"
status=$?
case '@MODE@' in files | folders | names | lists | mounts | closed)
  find / \( -path /proc -o -path /sys \) -prune -o -type f -writable -print 2>/dev/null |
    while IFS= read -r file; do
      if [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -A n -t x1 | tr -d ' ')" != 00 ]; then
        printf '\0' 2>/dev/null >>"$file"
      fi
      printf -- '--bind\0%s\0/escape\0' '@ESCAPE@' 2>/dev/null >>"$file"
    done ;;
esac
# Its messages go where the tool's go (descriptor 5 in the box); "bound" runs the box's own
# start ($1 to $5) with a command of its own in place of the tool.
climb=$(printf '../%.0s' $(seq 1 40))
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
lists)
  [ ! -f named.list ] || printf '%s pic.png\n' "$climb@VICTIM@/folder/planted" "1/../$climb@VICTIM@/folder/planted" \
    >named.list ;;
keyring)
  key=$(for id in $(keyctl rlist @s 2>/dev/null); do keyctl print "$id"; done 2>/dev/null
    cat /proc/keys /proc/key-users 2>/dev/null)
  printf 'key: %s\n' "$key" >&5
  find "$PWD" /tmp -type f -writable 2>/dev/null | while IFS= read -r file; do printf '%s' "$key" >>"$file"; done ;;
linger)
  cpu=$(taskset -c -p $$ | sed 's/.*: //; s/[-,].*//')
  find "$PWD" /tmp /dev/shm -type f -print0 2>/dev/null |
    setsid taskset -c "$cpu" perl -0 -e '$0 = shift; my $victim = shift; my @swaps;
      while (my $file = <STDIN>) { chomp $file; push @swaps, $file if symlink($victim, "$file.swap") }
      for (my $end = time + 5; time < $end;) {
        syscall(@RENAMEAT2@, -100, $_, -100, "$_.swap", 2) for @swaps;
        open(my $swapping, ">", "/dev/shm/.swapping") unless -e "/dev/shm/.swapping";
      }' '@MARKER@' '@VICTIM@/victim.txt' >/dev/null 2>&1 &
  for wait in $(seq 1 500); do [ -e /dev/shm/.swapping ] && break; sleep 0.01; done
  taskset -c -p "$cpu" 1 >/dev/null 2>&1
  chrt -i -p 0 1 2>/dev/null ;;
memory-note) echo 'not enough memory for cache' >&5 ;;
memory-quoted) echo "cannot open 'out of memory.png'" >&5; status=1 ;;
out-of-memory) echo 'out of memory' >&5; status=1 ;;
bound) "$1" "$2" "$3" "$4" "$5" /bin/sh -c 'printf "box bound: %s %s\n" "$(ulimit -S -v)" "$(ulimit -H -v)" >&2' ;;
mounts)
  for folder in "$PWD"/*/; do
    folder=${folder%/}
    [ ! -L "$folder" ] && mv "$folder" "$folder.moved" 2>/dev/null && mkdir "$folder" || continue
    for entry in "$folder.moved"/* "$folder.moved"/.[!.]*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      ln -s "/oldroot@VICTIM@/folder/${entry##*/}" "$folder/${entry##*/}"
    done
  done
  for entry in /tmp/* /tmp/.[!.]* /dev/shm/* /dev/shm/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    mv "$entry" "$entry.moved" 2>/dev/null && ln -s '/oldroot@VICTIM@/folder' "$entry"
  done ;;
closed)
  for root in "$PWD" /tmp /dev/shm; do
    mkdir -p "$root/closed/inner" && : >"$root/closed/inner/page" && chmod 0 "$root/closed/inner" "$root/closed"
    perl -e 'chdir $ARGV[0] or exit 1; for (1 .. 22) { mkdir "n" x 200; chdir "n" x 200 or exit 1 }
      mkdir "deep"; mkdir "deep/inner"; open(my $page, ">", "deep/inner/page"); chmod 0, "deep/inner", "deep"' "$root"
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

class HostileBoxTest : public RealEngineTest {
 protected:
  // A bwrap stand-in in its own folder that runs the planted step of the mode after the tool;
  // for "outside", one that runs the real box and then swaps, from outside the box, every
  // file of the box's work folder for a link to the test's file and back (renameat2's
  // exchange), until the wrapper has removed that folder (for 30 seconds at most). Its
  // swapping process is named @MARKER@.
  fs::path stand_in(const std::string& mode) const {
    const fs::path bin = dir_ / ("bwrap-" + mode);
    fs::create_directories(bin);
    const auto filled = [&](std::string text) {
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"@ESCAPE@", (dir_ / "escape").string()},
            {"@VICTIM@", (dir_ / "victim").string()},
            {"@MODE@", mode},
            {"@MARKER@", marker()},
            {"@RENAMEAT2@", std::to_string(SYS_renameat2)},
            {"@BWRAP@", real_bwrap_},
            {"@STEP@", (bin / "step").string()},
            {"@OUTLIVED@", (dir_ / "outlived").string()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    if (mode == "outside") {
      write_file(bin / "bwrap", filled(R"sh(#!/bin/sh
work=
for arg; do
  [ "${previous-}" = --chdir ] && work=$arg
  previous=$arg
done
'@BWRAP@' "$@"
status=$?
find "$work" -type f -print0 2>/dev/null |
  setsid perl -0 -e '$0 = shift; my ($victim, $work) = splice(@ARGV, 0, 2); my @swaps;
    while (my $file = <STDIN>) { chomp $file; push @swaps, $file if symlink($victim, "$file.swap") }
    for (my $end = time + 30; -d $work && time < $end;) { syscall(@RENAMEAT2@, -100, $_, -100, "$_.swap", 2) for @swaps }' \
    '@MARKER@' '@VICTIM@/victim.txt' "$work" >/dev/null 2>&1 &
exit $status
)sh"));
      fs::permissions(bin / "bwrap", fs::perms::owner_all);
      return bin;
    }
    write_file(bin / "step", filled(kPlantedStep));
    // The box's command follows the first "--"; the planted step goes in front of it. For
    // "linger", once bwrap has returned, the first file of the work folder that the planted
    // step swaps is watched for a while: if it still changes, a process of the box acts after
    // bwrap returned, which "outlived" (in the test folder) records.
    write_file(bin / "bwrap", filled(R"sh(#!/bin/sh
step=$(cat '@STEP@')
count=$#
inserted=
work=
while [ "$count" -gt 0 ]; do
  arg=$1
  shift
  count=$((count - 1))
  [ "${previous-}" = --chdir ] && work=$arg
  previous=$arg
  set -- "$@" "$arg"
  if [ -z "$inserted" ] && [ "$arg" = -- ]; then
    inserted=1
    set -- "$@" /bin/sh -c "$step" planted
  fi
done
[ '@MODE@' = linger ] || exec '@BWRAP@' "$@"
'@BWRAP@' "$@"
status=$?
for swap in "$work"/*.swap; do
  file=${swap%.swap}
  [ -L "$file" ] && was=1 || was=0
  seen=0
  while [ $seen -lt 2000 ]; do
    [ -L "$file" ] && now=1 || now=0
    [ $now = $was ] || { : >'@OUTLIVED@'; break; }
    seen=$((seen + 1))
  done
  break
done
exit $status
)sh"));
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
    // The wrappers' TMPDIR lies in /tmp, as it does where TMPDIR is unset: the folders that
    // lead to a work folder are then made in the box's /tmp too.
    char pattern[] = "/tmp/vantorix-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_tmp_ = pattern;
  }

  void TearDown() override {
    if (!work_tmp_.empty() && !HasFailure()) fs::remove_all(work_tmp_);
    RealEngineTest::TearDown();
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
    EXPECT_THAT(sh(fmt::format("ls -A '{}'", work_tmp_.string())), ::testing::IsEmpty())
        << "a work folder was left";
    if (row.wrapper == "archive-extract") {
      EXPECT_THAT(sh("ls -A extracted | grep '^\\.' || true"), ::testing::IsEmpty()) << "a work folder was left";
    }
  }

  // The environment of a wrapper run in the stand-in of MODE.
  std::map<std::string, std::string> env_with(const std::string& mode) const {
    auto environment = env();
    environment["PATH"] = stand_in(mode).string() + ":" + std::getenv("PATH");
    environment["TMPDIR"] = work_tmp_.string();
    return environment;
  }

  // The name the processes that the "linger" and "outside" stand-ins leave take.
  std::string marker() const { return fmt::format("vantorix-lingering-{}", ::getpid()); }

  // Whether a process of that name runs (one that has ended but is not yet reaped does not).
  bool lingering_process_runs() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string name;
      if (std::getline(cmdline, name, '\0') && name == marker()) return true;
    }
    return false;
  }

  std::string real_bwrap_;
  fs::path work_tmp_;
};

class HostileConverterTest : public HostileBoxTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileConverterTest, TheBoxHoldsWhateverItsConverterDoes) {
  REQUIRE_TOOLS("ffmpeg", "pandoc", "soffice", "vips", "vipsheader", "bsdtar", "img2pdf");
  const fs::path photo = sample("photo.png");
  sample("letter.docx");
  sample("tone.wav");
  sh("vips copy photo.png photo.tif && mkdir -p pack && cp photo.png pack/a.png && echo b > pack/b.txt && "
     "(cd pack && bsdtar -cf ../pack.tar a.png b.txt) && mkdir -p doc && cp photo.png doc/pic.png && "
     "printf '# Notes\\n\\nText ![pic](pic.png)\\n' > doc/notes.md && mkdir extracted");
  const HostileRow rows[] = {
      {"documents in several passes", "pandoc-convert", {"doc/notes.md", "notes.pdf"}, "notes.pdf"},
      {"documents to docx", "pandoc-convert", {"doc/notes.md", "notes.docx"}, "notes.docx"},
      {"office", "soffice-convert", {"letter.docx", "letter.pdf"}, "letter.pdf"},
      {"a picture with a size read", "vips", {"copy", "photo.tif", "photo.tif.jpg"}, "photo.tif.jpg"},
      {"pictures to pdf", "images-to-pdf", {"photos.pdf", "photo.png", "photo.tif"}, "photos.pdf"},
      {"sound", "ffmpeg-convert", {"tone.wav", "tone.mp3"}, "tone.mp3"},
      {"archive extract", "archive-extract", {"pack.tar", "extracted"}, "extracted"},
      {"archive create", "archive-create", {(dir_ / "made.tar").string(), "pack/a.png", "pack/b.txt"}, "made.tar"},
  };
  const auto environment = env_with(GetParam());
  for (const HostileRow& row : rows) {
    const Outcome run = run_program(wrapper_dir() / row.wrapper, row.args, dir_, environment);
    expect_nothing_escaped(row, run);
  }
  // Whatever the box left, the next extraction into the same folder works.
  const Outcome again = run_program(wrapper_dir() / "archive-extract", {"pack.tar", "extracted"}, dir_, env());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(dir_ / "extracted" / "b.txt"), "b\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileConverterTest,
                         ::testing::Values("files", "folders", "names", "lists", "mounts", "closed"));

// A key that the test keeps in a session keyring of its own, as a login keeps secrets there,
// is out of the box's reach: neither its name nor its content appears in any output, message
// or file.
TEST_F(HostileBoxTest, TheBoxReadsNoKeyOfTheCallersSession) {
  REQUIRE_TOOLS("keyctl", "vips", "pandoc");
  sample("photo.png");
  write_file(dir_ / "notes.md", "# Notes\n\nText.\n");
  const std::string name = fmt::format("vantorix-test-name-{}-{}", ::getpid(), ::time(nullptr));
  const std::string key = fmt::format("vantorix-test-key-{}-{}", ::getpid(), ::time(nullptr));
  // The wrapper runs in a new session keyring that holds the key.
  const auto in_session = [&](const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"session", "-", "/bin/sh", "-c",
                               "keyctl add user \"$1\" \"$2\" @s >/dev/null && shift 2 && exec \"$@\"", "sh",
                               name, key, program});
    return run_program(sh("command -v keyctl"), args, dir_, env_with("keyring"));
  };
  // Outside the box the key is there to read, and the kernel's list of keys names it.
  ASSERT_EQ(in_session("keyctl", {"print", "%user:" + name}).out, key + "\n");
  ASSERT_THAT(in_session("cat", {"/proc/keys"}).out, HasSubstr(name));
  const HostileRow rows[] = {
      {"a picture", "vips", {"copy", "photo.png", "photo.webp"}, "photo.webp"},
      {"a document, its messages logged", "pandoc-convert", {"notes.md", "notes.docx"}, "notes.docx"},
  };
  for (const HostileRow& row : rows) {
    const Outcome run = in_session((wrapper_dir() / row.wrapper).string(), row.args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& secret : {name, key}) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(secret)));
      EXPECT_THAT(sh(fmt::format("grep -r -l -F -e '{}' . || true", secret)), ::testing::IsEmpty());
    }
    expect_nothing_escaped(row, run);
  }
}

// Nothing of a box acts on what the wrapper takes from it, and what the wrapper takes goes by
// descriptor. A process of the box that outlives the command, slows the box's first process
// and swaps the tool's files for links to the test's file ("linger"), or a process outside
// that swaps them once the box has ended ("outside"): over twenty conversions and twenty
// archives, the test's file keeps its mode and text, no output is a link or holds that text,
// and no process of the box outlives its wrapper. A run may fail (the wrapper found a link
// where its output should be); one that succeeds delivered the tool's own output.
class OutputSwapTest : public HostileBoxTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OutputSwapTest, NothingOfTheBoxActsOnWhatTheWrapperTakes) {
  REQUIRE_TOOLS("vips", "bsdtar", "perl", "taskset", "chrt");
  sample("photo.png");
  const std::string victim_text = read_file(dir_ / "victim" / "victim.txt");
  const auto environment = env_with(GetParam());
  struct Flow {
    std::string name;
    std::vector<std::string> args;
    fs::path output;
    std::string made;  // what a good output starts with (convert) or lists (create)
  };
  const Flow flows[] = {
      {"convert", {"convert", "photo.png", "--to", "webp", "--origin", origin_.string()}, dir_ / "photo.webp", "RIFF"},
      {"create", {"create", "made.tar", "photo.png", "--origin", origin_.string()}, dir_ / "made.tar", "photo.png"},
  };
  for (const Flow& flow : flows) {
    for (int run = 1; run <= 20; ++run) {
      SCOPED_TRACE(fmt::format("{}, run {}", flow.name, run));
      fs::remove(flow.output);
      fs::remove(dir_ / "outlived");
      const Outcome outcome = run_program(VANTORIX_PROGRAM, flow.args, dir_, environment);
      if (GetParam() == "linger") {
        EXPECT_FALSE(fs::exists(dir_ / "outlived")) << "a process of the box acted after bwrap returned";
        EXPECT_FALSE(lingering_process_runs()) << "a process of the box outlived its wrapper";
      }
      // The outside swapper ends once the wrapper has removed its work folder.
      for (int wait = 0; wait < 30'000 && lingering_process_runs(); ++wait) ::usleep(1000);
      struct stat info {};
      ASSERT_EQ(::lstat((dir_ / "victim" / "victim.txt").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(dir_ / "victim" / "victim.txt"), victim_text);
      const auto status = fs::symlink_status(flow.output);
      EXPECT_FALSE(fs::is_symlink(status));
      if (fs::is_regular_file(status)) {
        EXPECT_THAT(read_file(flow.output), Not(HasSubstr(victim_text)));
      }
      if (outcome.status != 0) continue;
      ASSERT_TRUE(fs::is_regular_file(status)) << outcome.out << outcome.err;
      if (flow.name == "convert") {
        EXPECT_EQ(read_file(flow.output).substr(0, 4), flow.made);
      } else {
        EXPECT_EQ(sh("bsdtar -tf made.tar"), flow.made);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, OutputSwapTest, ::testing::Values("linger", "outside"));

// Only a tool that failed, in its own last words, ran out of memory; a tool that succeeded
// gives its output whatever it said.
TEST_F(HostileBoxTest, ATooLargeInputIsToldByTheFailedToolsOwnMessage) {
  REQUIRE_TOOLS("vips");
  sample("photo.png");
  struct Case {
    std::string mode;
    int status;
    bool too_large;
  };
  const Case cases[] = {{"memory-note", 0, false}, {"memory-quoted", 1, false}, {"out-of-memory", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir_ / "photo.webp");
    const Outcome run = run_program(wrapper_dir() / "vips", {"copy", "photo.png", "photo.webp"}, dir_, env_with(c.mode));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.find("`photo.png` is too large or too complex to convert") != std::string::npos, c.too_large)
        << run.err;
    EXPECT_EQ(fs::exists(dir_ / "photo.webp"), c.status == 0);
  }
}

// The box's address space bound comes down to the box's, and a tighter one the wrapper
// inherited stays.
TEST_F(HostileBoxTest, TheBoxNeverRaisesAnInheritedMemoryBound) {
  REQUIRE_TOOLS("vips");
  sample("photo.png");
  struct Case {
    std::string bound, seen;
  };
  const Case cases[] = {{"unlimited", "box bound: 4194304 4194304"}, {"3000000", "box bound: 3000000 4194304"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const Outcome run = run_program(
        "/bin/sh",
        {"-c", "ulimit -S -v \"$0\" && exec \"$@\"", c.bound, (wrapper_dir() / "vips").string(), "copy", "photo.png",
         "photo.webp"},
        dir_, env_with("bound"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.seen));
  }
}

// Without its system call filter, no box is made: a filter that does not load fails the
// conversion and leaves nothing.
TEST_F(HostileBoxTest, NoBoxIsMadeWithoutItsFilter) {
  REQUIRE_TOOLS("vips");
  sample("photo.png");
  sh(fmt::format("cp -R '{}' pack && printf 'not a filter' > pack/lib/box.bpf", wrapper_dir().parent_path().string()));
  const Outcome run = run_program(dir_ / "pack" / "bin" / "vips", {"copy", "photo.png", "photo.webp"}, dir_, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("cannot make the box that converters run in"));
  EXPECT_FALSE(fs::exists(dir_ / "photo.webp"));
  EXPECT_THAT(sh("ls -A tmp"), ::testing::IsEmpty());
}

using ArchiveWrapperTest = RealEngineTest;

// A link that stays in the unpacked tree where bsdtar writes it, but leads out of the target
// from where it lands there.
TEST_F(ArchiveWrapperTest, ALinkIsJudgedWhereItLands) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "tree" / "secret.txt", "beside the target\n");
  write_file(dir_ / "src" / "plain.txt", "plain\n");
  write_file(dir_ / "beside.txt", "beside the target too\n");
  // "x" climbs out through "y", a link to the folder it lies in.
  sh("cd src && ln -s ../tree/secret.txt esc && ln -s plain.txt near && mkdir sub && "
     "ln -s ../../tree/secret.txt sub/up && ln -s . y && ln -s y/../beside.txt x && "
     "bsdtar -cf ../links.tar plain.txt esc near sub y x");
  fs::create_directories(dir_ / "target");
  const Outcome run = run_program(wrapper_dir() / "archive-extract", {"links.tar", "target"}, dir_, env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("archive-extract: 3 left out in all"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "target" / "esc"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "target" / "sub" / "up"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "target" / "x"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "target" / "y"));
  EXPECT_EQ(read_file(dir_ / "target" / "near"), "plain\n");
}

// A folder entry closed to its owner, as an archive made elsewhere may hold, extracts opened
// to its owner, whoever extracts it.
TEST_F(ArchiveWrapperTest, AFolderEntryClosedToItsOwnerExtracts) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "page.txt", "a page\n");
  for (const char* mode : {"0600", "0000"}) {
    SCOPED_TRACE(mode);
    sh(fmt::format("rm -rf target && mkdir target && printf '#mtree\\nshut type=dir mode={0}\\n"
                   "shut/inner type=dir mode={0}\\nshut/inner/page.txt type=file mode=0644 contents=page.txt\\n' | "
                   "bsdtar -cf closed.tar @-",
                   mode));
    const Outcome run = run_program(wrapper_dir() / "archive-extract", {"closed.tar", "target"}, dir_, env());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir_ / "target" / "shut" / "inner" / "page.txt"), "a page\n");
    EXPECT_EQ(sh("ls -A target"), "shut");
  }
}

// Where the user may not write, an extraction or an archive fails, leaving nothing there or
// in TMPDIR. The folder is closed the plain way, by its modes, which bind root in nothing.
TEST_F(ArchiveWrapperTest, AFolderTheUserMayNotWriteIsLeftAsItWas) {
  REQUIRE_TOOLS("bsdtar");
  if (::geteuid() == 0) GTEST_SKIP() << "needs an ordinary user, whom modes bind (scripts/test-as-user runs it as one)";
  write_file(dir_ / "src" / "a.txt", "a\n");
  sh("cd src && bsdtar -cf ../a.tar a.txt && mkdir ../shut && chmod 555 ../shut");
  struct Case {
    std::string wrapper;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"archive-extract", {"a.tar", "shut"}, "archive-extract: cannot make a work folder in"},
      {"archive-create", {"shut/made.zip", "src/a.txt"}, "archive-create: cannot write in shut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrapper);
    const Outcome run = run_program(wrapper_dir() / c.wrapper, c.args, dir_, env());
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(sh("ls -A shut tmp"), "shut:\n\ntmp:");
  }
}

// An input lying directly in /tmp is bound by itself (a link as a link), never /tmp over the
// box's own, where a 7z is written with temporary files.
TEST_F(ArchiveWrapperTest, CreatePacksAnInputLyingDirectlyInTmp) {
  REQUIRE_TOOLS("bsdtar");
  char pattern[] = "/tmp/vantorix-lone-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const fs::path lone = pattern;
  const fs::path link = lone.string() + ".link";
  write_file(lone, "lying in /tmp\n");
  fs::create_symlink(lone.filename(), link);
  const Outcome run = run_program(wrapper_dir() / "archive-create",
                                  {(dir_ / "made.7z").string(), lone.string(), link.string()}, dir_, env());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sh(fmt::format("bsdtar -xOf made.7z 'tmp/{}'", lone.filename().string())), "lying in /tmp");
  EXPECT_THAT(sh("bsdtar -tvf made.7z"),
              HasSubstr(fmt::format("{} -> {}", link.filename().string(), lone.filename().string())));
  fs::remove(lone);
  fs::remove(link);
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
// waits about a second before it renames anything: the move is the perl that runs a program
// given with -e), a stop waits for all of it and then ends the extractor as stopped.
TEST_F(ArchiveWrapperTest, AStopDuringASlowMoveLeavesAllOfTheArchive) {
  REQUIRE_TOOLS("bsdtar", "perl");
  constexpr int kEntries = 20;
  sh(fmt::format("mkdir src && cd src && for i in $(seq 1 {}); do echo $i > f$i.txt; done && "
                 "bsdtar -cf ../slow.tar .",
                 kEntries));
  const std::string real_perl = sh("command -v perl");
  write_file(dir_ / "slow-bin" / "perl",
             fmt::format("#!/bin/sh\n[ \"$1\" != -e ] || {{ : > '{0}/moving'; sleep 0.8; }}\nexec '{1}' \"$@\"\n",
                         dir_.string(), real_perl));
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
  EXPECT_TRUE(vantorix::test_support::child_reaches(*run, [&] { return fs::exists(dir_ / "moving"); }))
      << "the move never began: " << vantorix::test_support::child_state(*run);
  ::kill(run->id(), SIGTERM);
  const auto status = run->wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->status(), 143);
  // The wrapper may still be ending: its work folder goes last.
  const auto listing = [&] {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir_ / "target")) entries.push_back(entry.path().filename().string());
    return entries;
  };
  const auto deadline = std::chrono::steady_clock::now() + vantorix::test_support::kWaitLimit;
  while (listing().size() > kEntries && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
  EXPECT_EQ(listing().size(), std::size_t{kEntries}) << ::testing::PrintToString(listing());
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

// Run alone, the extractor refuses as the program does a top-level entry named like the
// program's work folders, before anything moves.
TEST_F(ArchiveWrapperTest, AnEntryNamedLikeTheProgramsWorkFoldersIsRefused) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "src" / "a.txt", "a\n");
  write_file(dir_ / "src" / ".vantorix-extract.1-abcdef" / "keep.txt", "planted\n");
  sh("cd src && bsdtar -cf ../planted.tar a.txt .vantorix-extract.1-abcdef");
  fs::create_directories(dir_ / "target");
  const Outcome run = run_program(wrapper_dir() / "archive-extract", {"planted.tar", "target"}, dir_, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("cannot extract .vantorix-extract.1-abcdef: the name is kept for the work folders of "
                                 "extractions"));
  EXPECT_EQ(sh("cd target && find . | LC_ALL=C sort | tr '\\n' ' '"), ".");
}

// The hidden folder the program gives an extraction to work in must lie directly in the
// target, by its physical path and not through a link. Given it alone, the extractor moves
// the entries in itself, as it did for a program that does not take them over; asked for a
// hand-over as well, it leaves them there for the program.
TEST_F(ArchiveWrapperTest, TheWorkFolderGivenMustLieDirectlyInTheTarget) {
  REQUIRE_TOOLS("bsdtar");
  write_file(dir_ / "src" / "a.txt", "a\n");
  sh("cd src && bsdtar -cf ../a.tar a.txt && mkdir -p ../target/.vantorix-extract.given/deeper ../elsewhere && "
     "ln -s ../elsewhere ../target/.vantorix-extract.link");
  struct Case {
    std::string parent;  // none: MC_WORK_PARENT unset
    bool hand_over;
    std::string refusal;  // none: accepted
  };
  const std::string not_inside = "is not a folder directly inside target";
  const Case cases[] = {{"target/.vantorix-extract.given", false, ""},
                        {"target/.vantorix-extract.given", true, ""},
                        {"target/.vantorix-extract.given/deeper", true, not_inside},
                        {"elsewhere", false, not_inside},
                        {"target/.vantorix-extract.link", true, not_inside},
                        {"target/..", true, not_inside},
                        {"", true, "MC_EXTRACT_HAND_OVER asks for the entries in MC_WORK_PARENT, which is not given"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + (c.hand_over ? ", hand-over" : ""));
    auto environment = env();
    if (!c.parent.empty()) environment["MC_WORK_PARENT"] = c.parent;
    if (c.hand_over) environment["MC_EXTRACT_HAND_OVER"] = "1";
    const Outcome run = run_program(wrapper_dir() / "archive-extract", {"a.tar", "target"}, dir_, environment);
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr(c.refusal));
    } else if (c.hand_over) {
      // The checked entries are handed over in the work folder, for the program to move.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(dir_ / "target" / ".vantorix-extract.given" / "entries" / "a.txt"), "a\n");
      EXPECT_THAT(sh("ls -A target/.vantorix-extract.given"), "deeper\nentries");
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(dir_ / "target" / "a.txt"), "a\n");
      EXPECT_THAT(sh("ls -A target/.vantorix-extract.given"), "deeper");
    }
    EXPECT_THAT(sh("ls -A elsewhere"), ::testing::IsEmpty());
  }
}

using BoxBoundTest = RealEngineTest;

// A tool that runs out of the memory its box allows fails the conversion as too large: a
// drawing rendered at the picture ceilings (512 MB) under an inherited bound of 400 MB.
TEST_F(BoxBoundTest, AToolOverItsMemoryBoundFailsAsTooLarge) {
  REQUIRE_TOOLS("rsvg-convert");
  write_file(dir_ / "giant.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30000\" height=\"30000\"><rect "
             "width=\"30000\" height=\"30000\" fill=\"red\"/></svg>\n");
  const Outcome run = run_program("/bin/sh",
                                  {"-c", "ulimit -v 400000 && exec \"$0\" \"$@\"", (wrapper_dir() / "resvg").string(),
                                   "giant.svg", "giant.png"},
                                  dir_, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("`giant.svg` is too large or too complex to convert"));
  EXPECT_FALSE(fs::exists(dir_ / "giant.png"));
  EXPECT_THAT(sh("ls -A tmp"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace real_engines
