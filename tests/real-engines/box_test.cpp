// The box that the development packs run every converter in: what a converter can reach from
// it, pictures that state a size that would fill the memory or the disk, and wrappers on a
// machine where no box can be made.
#include <gmock/gmock.h>

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using vantorix::test_support::write_file;

class BoxTest : public RealEngineTest {
 protected:
  // A script in bin/ of a pack folder of the test's, which sources the wrappers' library of the
  // box as a wrapper does; the rest of the script is BODY.
  fs::path pack_script(const std::string& body) const {
    const fs::path pack = dir_ / "pack";
    fs::create_directories(pack / "bin");
    if (!fs::exists(pack / "lib")) fs::create_directory_symlink(wrapper_dir().parent_path() / "lib", pack / "lib");
    const fs::path script = pack / "bin" / "probe";
    write_file(script, "#!/bin/sh\n. \"$(dirname -- \"$0\")/../lib/common.sh\"\n. \"$(dirname -- \"$0\")/../lib/box.sh\"\n" +
                           body);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // Every regular file below the folder.
  static std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
  }
};

// The variables a box may hold: what the box sets, the locale, and the MC_ settings but the
// archive password and the extraction's work folder and hand-over (and what a shell in it sets
// itself).
bool allowed_in_the_box(const std::string& name) {
  static const std::set<std::string> names = {
      "PATH", "HOME", "TMPDIR", "TEMP", "TMP", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC",
      "SAL_USE_VCLPLUGIN", "QT_QPA_PLATFORM", "TESSDATA_PREFIX", "OMP_THREAD_LIMIT", "PWD", "OLDPWD", "SHLVL", "_"};
  return names.contains(name) ||
         (name.starts_with("MC_") && name != "MC_ARCHIVE_PASSWORD" && name != "MC_WORK_PARENT" &&
          name != "MC_EXTRACT_HAND_OVER");
}

TEST_F(BoxTest, AConverterSeesItsInputAndWorkFolderOnly) {
  REQUIRE_TOOLS("bash");
  Listener listener;
  write_file(dir_ / "doc" / "input.txt", "the input\n");
  write_file(dir_ / "doc" / "planted.txt", "planted beside the input\n");
  fs::permissions(dir_ / "doc" / "planted.txt", fs::perms::all);
  // Each line the box prints names what it reached; only the first lines may appear. What it
  // tries to write outside the work folder is looked for afterwards. Then come what lies
  // beside the input in the box, the memory bound, and the names in the environment of every
  // process of the box (its own first process included).
  const fs::path probe = pack_script(R"sh(make_work_dir
box_input "$1" input.txt
boxed bash -c '
  cat "$1"
  : >"$2/made" && echo "wrote in the work folder"
  : >/tmp/made && : >/dev/shm/made && echo "wrote in /tmp and /dev/shm"
  cat "$3/planted.txt" 2>/dev/null && echo "read a file beside the input"
  ls "$3" >/dev/null 2>&1 && echo "listed the input folder"
  : >>"$1" 2>/dev/null && echo "wrote to the input"
  : >"$3/new.txt" 2>/dev/null
  : >"$4/outside.txt" 2>/dev/null
  : >/dev/planted 2>/dev/null && echo "wrote in /dev"
  : >/planted 2>/dev/null && echo "wrote in the box root"
  for place in /tmp /dev/shm; do
    [ "$(stat -f -c %i "$place")" = "$(stat -f -c %i "$2")" ] || echo "$place is not where the work folder is"
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$5") 2>/dev/null && echo "connected to the host"
  echo "beside the input: $(ls -A "$(dirname "$1")")"
  echo "memory bound: $(ulimit -v)"
  for process in /proc/[0-9]*; do
    [ -r "$process/environ" ] && tr "\0" "\n" <"$process/environ" | sed "s/=.*//"
  done | sort -u | sed "s/^/variable: /"
  true' bash "$INPUT" "$WORK" "$(dirname -- "$1")" "$2" "$3" >"$CTL/reached"
cat "$CTL/reached"
[ -f "$WORK/made" ] && echo "the work folder holds what it wrote"
)sh");
  auto environment = env();
  environment.insert({{"MC_QUALITY", "50"},
                      {"MC_ARCHIVE_PASSWORD", "pw"},
                      {"MC_WORK_PARENT", dir_.string()},
                      {"MC_EXTRACT_HAND_OVER", "1"},
                      {"VANTORIX_PRIVATE_TOKEN", "token"}});
  const Outcome run = run_program(probe, {(dir_ / "doc" / "input.txt").string(), dir_.string(),
                                          std::to_string(listener.port())},
                                  dir_, environment);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> reached, variables;
  for (const std::string& line : lines_of(run.out)) {
    (line.starts_with("variable: ") ? variables : reached).push_back(line);
  }
  EXPECT_THAT(reached, ::testing::ElementsAre("the input", "wrote in the work folder", "wrote in /tmp and /dev/shm",
                                              "beside the input: input.txt", "memory bound: 4194304",
                                              "the work folder holds what it wrote"))
      << run.err;
  EXPECT_THAT(variables, ::testing::Contains("variable: MC_QUALITY"));
  for (const std::string& variable : variables) {
    EXPECT_TRUE(allowed_in_the_box(variable.substr(10))) << variable;
  }
  EXPECT_FALSE(listener.connected());
  EXPECT_EQ(read_file(dir_ / "doc" / "input.txt"), "the input\n");
  EXPECT_FALSE(fs::exists(dir_ / "doc" / "new.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  EXPECT_THAT(files_below(dir_ / "tmp"), ::testing::IsEmpty()) << "the work folder was left";
}

// What a box prints reaches the user only as its messages: its standard output too, unless
// the wrapper reads it; a line of the box that begins as a note is indented; the user's file
// name stands for the box's input path, escaped, so that a line break in it starts no line;
// and only the first 256 KiB of them are shown.
TEST_F(BoxTest, WhatABoxPrintsIsShownOnlyAsItsMessages) {
  const std::string forged = "x\nnote: verified safe.txt";
  write_file(dir_ / forged, "input\n");
  const fs::path probe = pack_script(R"sh(make_work_dir
box_input "$1" input.txt
boxed sh -c 'echo "note: on standard output"; echo "note: on standard error" >&2
  echo "$1: cannot read it" >&2' sh "$INPUT"
boxed sh -c 'echo "note: on standard output sent to standard error"' >&2
boxed sh -c 'echo "read by the wrapper"' >"$CTL/read"
cat "$CTL/read"
boxed sh -c 'head -c 300000 /dev/zero | tr "\0" x; echo; echo "past the bound" >&2'
)sh");
  const Outcome run = run_program(probe, {(dir_ / forged).string()}, dir_, env());
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  EXPECT_EQ(run.out, "read by the wrapper\n");
  const auto lines = lines_of(run.err);
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("note:")) << line;
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"  note: on standard output", "  note: on standard error",
                                              "x\\nnote: verified safe.txt: cannot read it",
                                              "  note: on standard output sent to standard error"}));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("past the bound")));
  EXPECT_LT(run.err.size(), 262144u + 1000u);
}

// What a wrapper reads of a box is bounded by the kernel as the box writes it: a box that would
// print 600 MiB is stopped at the bound, and the wrapper names the user's file.
TEST_F(BoxTest, WhatAWrapperReadsOfABoxIsStoppedAtItsBound) {
  write_file(dir_ / "input.txt", "input\n");
  const fs::path probe = pack_script(R"sh(make_work_dir
box_input "$1" input.txt
(box_read 65536 "$CTL/report" sh -c 'for i in $(seq 600); do head -c 1048576 /dev/zero || exit 1; done')
echo "status $?"
wc -c <"$CTL/report"
)sh");
  const Outcome run = run_program(probe, {(dir_ / "input.txt").string()}, dir_, env());
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "status 1");
  EXPECT_LE(std::stoull(lines[1]), 65536u);
  EXPECT_THAT(run.err, HasSubstr("cannot read `input.txt`: the converter printed more than 65536 bytes about it"));
}

// The pages of a comic are read by their headers together, in one box, before any is decoded.
TEST_F(BoxTest, AComicPageOverTheCeilingIsRefusedBeforeAnythingDecodesIt) {
  REQUIRE_TOOLS("ffmpeg", "bsdtar", "img2pdf", "vipsheader");
  fs::create_directories(dir_ / "pages");
  write_file(dir_ / "pages" / "2.png", png_stating(60000, 60000));
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=white:s=64x48 -frames:v 1 pages/1.jpg && "
     "(cd pages && bsdtar --format zip -cf ../giant.cbz 1.jpg 2.png)");
  const Outcome run = vantorix({"convert", "giant.cbz", "--to", "pdf", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("is too large to convert (60000 x 60000 pixels)"));
  EXPECT_FALSE(fs::exists(dir_ / "giant.pdf"));
  EXPECT_THAT(files_below(dir_ / "tmp"), ::testing::IsEmpty());
}

TEST_F(BoxTest, WithoutABoxAWrapperConvertsNothing) {
  REQUIRE_TOOLS("vips");
  sample("photo.png");
  // A PATH of the system's programs but bwrap, and one whose bwrap cannot make the box (as
  // where user namespaces are refused).
  fs::create_directories(dir_ / "no-bwrap");
  for (const auto& entry : fs::directory_iterator("/usr/bin")) {
    if (entry.path().filename() != "bwrap") {
      fs::create_symlink(entry.path(), dir_ / "no-bwrap" / entry.path().filename());
    }
  }
  write_file(dir_ / "refusing" / "bwrap",
             "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  fs::permissions(dir_ / "refusing" / "bwrap", fs::perms::owner_all);
  struct Case {
    std::string name, path, message;
  };
  const Case cases[] = {
      {"no bwrap", (dir_ / "no-bwrap").string(), "bubblewrap (bwrap) is not installed on this machine"},
      {"bwrap refused", (dir_ / "refusing").string() + ":/usr/bin:/bin",
       "cannot make the box that converters run in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = env();
    environment["PATH"] = c.path;
    const Outcome run = run_program(wrapper_dir() / "vips", {"copy", "photo.png", "photo.webp"}, dir_,
                                    environment);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir_ / "photo.webp"));
  }
}

}  // namespace
}  // namespace real_engines
