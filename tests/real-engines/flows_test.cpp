// The program's flows with real converters: progress lines from ffmpeg, a two-step chain,
// packs the development origin leaves out, archives, comic books and a batch.
#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <regex>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support.h"

namespace real_engines {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using FlowTest = RealEngineTest;

std::vector<int> progress_percentages(const std::string& out) {
  static const std::regex progress_line(R"re(^progress: (\d+)%$)re");
  std::vector<int> percentages;
  for (const std::string& line : lines_of(out)) {
    std::smatch match;
    if (std::regex_match(line, match, progress_line)) percentages.push_back(std::stoi(match[1]));
  }
  return percentages;
}

TEST_F(FlowTest, VideoConversionReportsFfmpegProgressAsItGoes) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const fs::path clip = sample("clip.mp4");
  const Outcome run = vantorix({"convert", clip.string(), "--to", "webm", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto lines = lines_of(run.out);
  EXPECT_EQ(lines.front(), "detected: mp4 (Magic)");
  EXPECT_THAT(lines, Contains("engine: Ffmpeg"));
  EXPECT_EQ(lines.back(), "wrote " + (dir_ / "clip.webm").string());
  const auto percentages = progress_percentages(run.out);
  ASSERT_FALSE(percentages.empty());
  EXPECT_EQ(percentages.front(), 0);
  EXPECT_EQ(percentages.back(), 100);
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end())) << run.out;
  // The wrapper's out_time lines arrive while the twelve seconds are encoded.
  EXPECT_TRUE(std::any_of(percentages.begin(), percentages.end(), [](int p) { return p > 0 && p < 100; }))
      << run.out;
}

// A sound of more than a quarter of an hour (a duration of ten digits of microseconds).
TEST_F(FlowTest, LongSoundConversionReportsProgressAsItGoes) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=22050:cl=mono -t 1010 -c:a flac long.flac");
  const Outcome run = vantorix({"convert", "long.flac", "--to", "mp3", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto percentages = progress_percentages(run.out);
  EXPECT_TRUE(std::any_of(percentages.begin(), percentages.end(), [](int p) { return p > 0 && p < 100; }))
      << run.out;
}

// Stopped at each stage of its wrapper's work, a conversion leaves nothing: the wrapper is
// asked to end before its tree is killed, but on a busy machine its own clean-up may not
// finish in time; its work folder lies in the TMPDIR the program gave that run, which goes
// with the run. The program removes its own staging file. (SIGTERM: a background job of a
// shell ignores SIGINT.)
TEST_F(FlowTest, AConversionEndedBySigtermLeavesNoWorkOrStagingFiles) {
  REQUIRE_TOOLS("pandoc", "soffice");
  sample("letter.docx");
  // What the wrapper has made when it is stopped: its work folder; LibreOffice's profile,
  // which LibreOffice fills as it starts; LibreOffice's own temporary files, as it converts.
  for (const char* stage : {"*/vantorix-wrapper.*", "*/profile/user/extensions", "*/step.*/tmp/lu*"}) {
    SCOPED_TRACE(stage);
    const std::string script = fmt::format(
        "'{}' convert letter.docx --to pdf --origin '{}' >/dev/null 2>&1 & pid=$!\n"
        "until [ -n \"$(find tmp -path '{}' 2>/dev/null)\" ] || ! kill -0 $pid 2>/dev/null; do sleep 0.02; done\n"
        "kill -TERM $pid; wait $pid; echo \"status $?\"; ls -A tmp; ls -A | grep -v -e '^letter.docx$' -e '^notes.md$' || true",
        VANTORIX_PROGRAM, origin_.string(), stage);
    EXPECT_THAT(lines_of(sh(script)), ::testing::ElementsAre("status 143", "data", "tmp"));
  }
}

TEST_F(FlowTest, PdfReadAloudGoesThroughTextInTwoSteps) {
  REQUIRE_TOOLS("pandoc", "pdfroff", "pdftotext", "espeak-ng", "ffprobe");
  const fs::path paper = sample("paper.pdf");
  const Outcome run = vantorix({"convert", paper.string(), "--to", "wav", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines_of(run.out), Contains("engine: Poppler \xE2\x86\x92 Kokoro"));
  EXPECT_THAT(run.out, AllOf(HasSubstr("pack `documents` ready"), HasSubstr("pack `ai-tts` ready")));
  const double seconds = std::atof(
      sh("ffprobe -v error -show_entries format=duration -of csv=p=0 paper.wav").c_str());
  EXPECT_GT(seconds, 2.0);  // a paragraph and a table, read aloud
}

struct LeftOut {
  std::string sample;
  std::string target;
  std::string pack;
};

TEST_F(FlowTest, PacksTheDevOriginLeavesOutAreReportedAsNotAvailable) {
  REQUIRE_TOOLS("ffmpeg");
  // An e-book that only needs to be recognised: the pack is missing before it is read.
  std::string mobi(60, '\0');
  mobi += "BOOKMOBI";
  mobi.resize(4096, '\0');
  std::ofstream(dir_ / "novel.mobi", std::ios::binary) << mobi;
  const LeftOut cases[] = {
      {"photo.png", "upscaled-2x", "ai-upscale"}, {"photo.png", "no-background", "ai-bgremove"},
      {"tone.wav", "txt", "ai-stt"},              {"tone.wav", "vocals", "ai-stems"},
      {"novel.mobi", "epub", "ebooks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample + " -> " + c.target);
    const fs::path input = c.sample == "novel.mobi" ? dir_ / c.sample : sample(c.sample);
    const Outcome run = vantorix(
        {"convert", input.string(), "--to", c.target, "--origin", origin_.string(), "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("\"code\":\"pack-failed\""));
    EXPECT_THAT(run.out, HasSubstr(fmt::format("pack `{}` not found in manifest", c.pack)));
  }
}

TEST_F(FlowTest, GhostscriptPackWaitsForConsent) {
  const fs::path eps = sample("art.eps");
  const Outcome run = vantorix({"convert", eps.string(), "--to", "pdf", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("`vector-eps-ps` is an opt-in pack"));
  EXPECT_FALSE(fs::exists(dir_ / "art.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "packs" / "vector-eps-ps"));
}

TEST_F(FlowTest, OcrLanguagePackBringsItsLanguage) {
  REQUIRE_TOOLS("pandoc", "pdfroff", "pdftocairo", "tesseract");
  if (!fs::exists(origin_ / "packs" / "ocr-lang-deu-1.0.0.tar.zst")) {
    GTEST_SKIP() << "needs German language data for tesseract (tesseract-ocr-deu)";
  }
  sh("printf '# Gr\303\274\303\237e aus K\303\266ln\n' > de.md && pandoc -t ms --pdf-engine=pdfroff "
     "-o de.pdf de.md && pdftocairo -png -singlefile -r 200 de.pdf de");
  const Outcome run = vantorix(
      {"convert", "de.png", "--to", "txt", "--lang", "deu", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("pack `ocr-lang-deu` ready"));
  EXPECT_THAT(read_file(dir_ / "de.txt"), HasSubstr("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"));
}

TEST_F(FlowTest, ArchivesCreatedAndExtractedKeepEveryFile) {
  REQUIRE_TOOLS("bsdtar");
  fs::create_directories(dir_ / "docs" / "sub");
  std::ofstream(dir_ / "docs" / "a.txt") << "first file\n";
  std::ofstream(dir_ / "docs" / "sub" / "b.bin", std::ios::binary) << std::string("\0\1\2\xff", 4);
  for (const std::string archive : {"docs.zip", "docs.7z", "docs.tar.gz"}) {
    SCOPED_TRACE(archive);
    Outcome run = vantorix({"create", archive, "docs", "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("created " + (dir_ / archive).string()));
    const fs::path unpacked = dir_ / ("out-" + archive);
    run = vantorix({"extract", archive, "--out-dir", unpacked.string(), "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("extracted 2 file(s)"));
    EXPECT_EQ(read_file(unpacked / "docs" / "a.txt"), "first file\n");
    EXPECT_EQ(read_file(unpacked / "docs" / "sub" / "b.bin"), std::string("\0\1\2\xff", 4));
  }
}

// A file compressed alone, as a manual page is, extracts to that one file, named without the
// compression's extension; one whose capitals or missing extension say nothing keeps its name.
TEST_F(FlowTest, AFileCompressedAloneExtractsToItsOneFile) {
  REQUIRE_TOOLS("bsdtar", "bsdcat", "gzip", "bzip2", "xz", "zstd");
  const std::string text = ".TH VANTORIX 1\nvantorix \\- converts files\n";
  std::ofstream(dir_ / "vantorix.1") << text;
  struct Case {
    std::string compress;  // the command, reading the text on its standard input
    std::string archive;
    std::string file;      // what the archive extracts to
  } cases[] = {
      {"gzip -c", "vantorix.1.gz", "vantorix.1"},
      {"bzip2 -c", "vantorix.1.bz2", "vantorix.1"},
      {"xz -c", "vantorix.1.xz", "vantorix.1"},
      {"zstd -q -c", "vantorix.1.zst", "vantorix.1"},
      {"gzip -c", "NOTES.GZ", "NOTES"},
      {"xz -c", "notes", "notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    sh(c.compress + " < vantorix.1 > '" + c.archive + "'");
    const fs::path unpacked = dir_ / ("out-" + c.archive);
    const Outcome run = vantorix({"extract", c.archive, "--out-dir", unpacked.string(), "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("extracted 1 file(s)"));
    EXPECT_EQ(read_file(unpacked / c.file), text);
  }
}

// What an extraction writes is bounded, and it never fills the disk: a file compressed alone
// is cut at the bound without reading on (nor taking its text for a listing to read whole),
// and an archive whose entries write past the bound, or past the free-space margin, is
// stopped; its target is left as it was.
TEST_F(FlowTest, AnExtractionStopsAtItsBoundAndBeforeTheDiskFills) {
  REQUIRE_TOOLS("bsdtar", "bsdcat", "zstd");
  // 300 MB of "y\n" compressed alone, and 200 MB of it in a tar (the file is made, packed and
  // removed: only the compressed archives stay).
  sh("yes | head -c 300000000 | zstd -q -c > yes.zst");
  sh("yes | head -c 200000000 > many-y && bsdtar --format ustar -cf - many-y | zstd -q -c > y.tar.zst && "
     "rm many-y");
  const auto space = vantorix::platform::free_space(dir_);
  ASSERT_TRUE(space);
  struct Case {
    std::string archive;
    std::string variable;
    std::string value;
    std::string message;
  } cases[] = {
      {"yes.zst", "VANTORIX_EXTRACT_LIMIT", "10485760",
       "yes.zst unpacks to more than "},
      {"y.tar.zst", "VANTORIX_EXTRACT_LIMIT", "33554432",
       "archive extract: y.tar.zst unpacks to more than 32.0 MiB, the most an extraction of it may write"},
      {"y.tar.zst", "VANTORIX_FREE_SPACE_MARGIN", std::to_string(space->available - (10u << 20)),
       "archive extract: stopped before the disk fills up: less than "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.variable);
    auto environment = env();
    environment[c.variable] = c.value;
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const Outcome run = run_program(VANTORIX_PROGRAM,
                                    {"extract", c.archive, "--out-dir", out.string(), "--origin", origin_.string()},
                                    dir_, environment);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_TRUE(fs::is_empty(out)) << "the target keeps nothing of the archive";
    fs::remove_all(out);
  }
}

// A tree 1,500 folders deep, more than there may be open files, extracted into a folder and
// again (its update reaches the bottom and is listed) under an ordinary limit of 1,024 open
// files: neither the move nor the listing holds a folder open per level.
TEST_F(FlowTest, ADeepTreeExtractsTwiceIntoOneFolderUnderAnOrdinaryLimitOfOpenFiles) {
  REQUIRE_TOOLS("bsdtar");
  const std::string bottom = sh("p=src; i=0; while [ $i -lt 1500 ]; do p=$p/d; i=$((i + 1)); done; mkdir -p $p; echo $p");
  for (const std::string version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    std::ofstream(dir_ / bottom / "bottom.txt") << version;
    sh("bsdtar -cf deep.tar -C src d");
    const Outcome run = run_program("/bin/sh",
                                    {"-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", VANTORIX_PROGRAM, "extract",
                                     "deep.tar", "--out-dir", "out", "--origin", origin_.string()},
                                    dir_, env());
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
    EXPECT_THAT(run.out, HasSubstr("/d/bottom.txt\nextracted 1 file(s)"));
    EXPECT_EQ(read_file(dir_ / "out" / fs::path(bottom).lexically_relative("src") / "bottom.txt"), version);
  }
}

TEST_F(FlowTest, ExtractionNeverWritesOutsideTheTargetFolder) {
  REQUIRE_TOOLS("bsdtar");
  fs::create_directories(dir_ / "src");
  std::ofstream(dir_ / "src" / "escape.txt") << "outside\n";
  std::ofstream(dir_ / "src" / "inside.txt") << "inside\n";
  // An entry named ../../escape.txt beside an ordinary one.
  sh("cd src && bsdtar --format zip -s ',^escape,../../escape,' -cf ../climb.zip escape.txt inside.txt");
  fs::create_directories(dir_ / "deep" / "er");
  const Outcome run = vantorix({"extract", "climb.zip", "--out-dir", "deep/er/target", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("archive extract failed: "));
  EXPECT_THAT(run.err, HasSubstr("../../escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "deep" / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "deep" / "er" / "escape.txt"));
  // A failed extraction leaves the target folder as it was.
  EXPECT_TRUE(fs::is_empty(dir_ / "deep" / "er" / "target"));
}

// An archive whose top level holds a folder named like the program's own work folders is
// refused before anything lands, and says so: such a folder would be left out of what the
// extraction lists. A folder of that shape already in the target, which the program did not
// make, stays through the extraction.
TEST_F(FlowTest, AnArchiveCannotPlantAWorkFolderInItsTarget) {
  REQUIRE_TOOLS("bsdtar");
  fs::create_directories(dir_ / "src" / ".vantorix-extract.1-abcdef");
  std::ofstream(dir_ / "src" / ".vantorix-extract.1-abcdef" / "keep.txt") << "planted\n";
  std::ofstream(dir_ / "src" / "a.txt") << "a\n";
  sh("cd src && bsdtar -cf ../planted.tar a.txt .vantorix-extract.1-abcdef && bsdtar -cf ../plain.tar a.txt");
  const std::string look_alike = ".vantorix-extract.4000001-0123456789ab";
  fs::create_directories(dir_ / "target" / look_alike);
  std::ofstream(dir_ / "target" / look_alike / "mine.txt") << "mine\n";

  const Outcome planted = vantorix({"extract", "planted.tar", "--out-dir", "target", "--origin", origin_.string()});
  EXPECT_EQ(planted.status, 1);
  EXPECT_THAT(planted.err, HasSubstr("cannot extract .vantorix-extract.1-abcdef: the name is kept for the work folders "
                                     "of extractions"));
  EXPECT_EQ(sh("cd target && find . | LC_ALL=C sort | tr '\\n' ' '"), fmt::format(". ./{0} ./{0}/mine.txt", look_alike));

  const Outcome plain = vantorix({"extract", "plain.tar", "--out-dir", "target", "--origin", origin_.string()});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(sh("cd target && find . | LC_ALL=C sort | tr '\\n' ' '"), fmt::format(". ./{0} ./{0}/mine.txt ./a.txt", look_alike));
}

// A stop that comes while the entries of a large archive move into the target leaves the
// target all old or all new (with the files it replaced left in the work folder, at most),
// and one that comes while the archive is unpacked leaves nothing of the archive (what the
// ending could not remove in its time goes with the next extraction there); the program ends
// by the signal. 40,000 files in 2,000 folders that the target already holds, every file "v1"
// there and "v2" in the archive.
struct StopMoment {
  const char* what;
  int signal;
  bool over_old;  // the target holds the archive's folders, else it is fresh
};

void PrintTo(const StopMoment& moment, std::ostream* out) { *out << moment.what; }

class StoppedExtractionTest : public RealEngineTest, public ::testing::WithParamInterface<StopMoment> {};

// One moment a case, each within its own time limit on a busy machine.
TEST_P(StoppedExtractionTest, LeavesItsTargetAsItWasOrComplete) {
  REQUIRE_TOOLS("bsdtar");
  constexpr int kTop = 400, kSub = 5, kFiles = 20;
  constexpr std::size_t kEntries = kTop * kSub * kFiles;
  vantorix::test_support::write_entry_tree(dir_ / "src", kTop, kSub, kFiles, "v2");
  sh("cd src && bsdtar -czf ../many.tgz d*");
  const auto hidden = [](const fs::path& target) {
    std::vector<std::string> work;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      if (entry.path().filename().string().starts_with(".vantorix-")) work.push_back(entry.path().filename().string());
    }
    return work;
  };
  // Whether the extractor has begun to unpack into its work folder in `target`.
  const auto unpacking = [&](const fs::path& target) {
    for (const std::string& work : hidden(target)) {
      std::error_code ec;
      for (const auto& wrapper : fs::directory_iterator(target / work, ec)) {
        if (!fs::is_empty(wrapper.path() / "work" / "tree", ec) && !ec) return true;
      }
    }
    return false;
  };
  const StopMoment& moment = GetParam();
  {
    const fs::path target = dir_ / "target";
    fs::create_directories(target);
    std::vector<fs::path> folders;
    if (moment.over_old) folders = vantorix::test_support::write_entry_tree(target, kTop, kSub, kFiles, "v1");
    vantorix::test_support::MoveInWatch watch(folders);
    vantorix::platform::Invocation command;
    command.program = VANTORIX_PROGRAM;
    command.args = {"extract", "many.tgz", "--out-dir", target.string(), "--origin", origin_.string()};
    command.working_dir = dir_;
    for (const auto& [name, value] : env()) command.set_env(name, value);
    command.stdin_mode = vantorix::platform::StdinMode::Null;
    command.null_stdout = true;
    auto run = vantorix::platform::start_process(command);
    ASSERT_TRUE(run) << run.error().text();
    const bool reached = vantorix::test_support::child_reaches(
        *run, [&] { return moment.over_old ? watch.moved_in(std::chrono::milliseconds(20)) : unpacking(target); });
    ASSERT_TRUE(reached) << "the moment never came: " << vantorix::test_support::child_state(*run);
    ::kill(run->id(), moment.signal);
    const auto status = run->wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->status(), 128 + moment.signal);
    if (moment.over_old) {
      // The work folder may stay, holding the files the update replaced (freed only after the
      // move, which the ending does not wait for; the next extraction removes them).
      for (const std::string& work : hidden(target)) EXPECT_THAT(work, testing::StartsWith(".vantorix-extract."));
      const auto count = vantorix::test_support::count_target_files_reading(target, "v2");
      EXPECT_EQ(count.files, kEntries);
      EXPECT_TRUE(count.reading == 0 || count.reading == kEntries) << count.reading << " of the files are new";
    } else {
      // Nothing of the archive reached the target. What the ending had no time to remove of
      // the unpacked tree (on a busy machine) goes with the next extraction into the target.
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(target)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, hidden(target));
      sh(fmt::format("mkdir -p next && echo next > next/next.txt && bsdtar -cf next.tar -C next next.txt"));
      const Outcome next = vantorix({"extract", "next.tar", "--out-dir", target.string(), "--origin", origin_.string()});
      EXPECT_EQ(next.status, 0) << next.err;
      left.clear();
      for (const auto& entry : fs::directory_iterator(target)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"next.txt"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedExtractionTest,
                         ::testing::Values(StopMoment{"CtrlCAsTheMoveBegins", SIGINT, true},
                                           StopMoment{"SigtermAsTheMoveBegins", SIGTERM, true},
                                           StopMoment{"SigtermWhileUnpacking", SIGTERM, false}),
                         [](const ::testing::TestParamInfo<StopMoment>& info) { return std::string(info.param.what); });

TEST_F(FlowTest, EncryptedZipOpensOnlyWithItsPassword) {
  REQUIRE_TOOLS("bsdtar", "setsid");
  std::ofstream(dir_ / "secret.txt") << "the plans\n";
  sh("bsdtar --format zip --options zip:encryption=zipcrypt --passphrase pw -cf locked.zip secret.txt");
  struct Case {
    std::vector<std::string> password;
    std::string message;
  };
  const Case refused[] = {{{}, "locked.zip is encrypted; give its password"},
                          {{"--password", "wrong"}, "the password does not open locked.zip"}};
  for (const auto& c : refused) {
    std::vector<std::string> args = {"extract", "locked.zip", "--out-dir", "refused", "--origin",
                                     origin_.string()};
    args.insert(args.end(), c.password.begin(), c.password.end());
    const Outcome run = vantorix(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  const Outcome run = vantorix({"extract", "locked.zip", "--out-dir", "opened", "--password", "pw",
                            "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(dir_ / "opened" / "secret.txt"), "the plans\n");
}

// A recompression keeps what its target holds: the entries' times, modes, links and empty
// folders in every format; a zip's comments and its encryption in a zip, and elsewhere says
// that they were left out. Each output judged by bsdtar, zipinfo, zipnote and unzip.
TEST_F(FlowTest, ARecompressionKeepsWhatItsTargetHolds) {
  REQUIRE_TOOLS("bsdtar", "zip", "zipinfo", "zipnote", "unzip");
  sh("mkdir -p d/empty && echo hi > d/a.txt && echo x > d/shared.txt && chmod 664 d/shared.txt"
     " && echo run > d/run && chmod 755 d/run && ln -s a.txt d/link"
     " && touch -d '2001-02-03 04:05:06' d/a.txt"
     " && zip -q -r -y rich.zip d && printf 'about the archive\\n' | zip -q -z rich.zip"
     " && zipnote rich.zip | sed 's/^@ d\\/a.txt$/&\\nabout a/' | zipnote -w rich.zip"
     " && zip -q -e -P pw locked.zip d/a.txt");
  ASSERT_EQ(sh("unzip -z rich.zip | tail -n 1; zipnote rich.zip | grep -c about"), "about the archive\n2");
  // "MODE NAME" of each entry, with "2001" where its time is that year's; links with their
  // target. Folders end in "/" in every format.
  const auto entries = [&](const std::string& archive) {
    return sh("bsdtar -tvf '" + archive + "' | awk '{ n = $9; if (n !~ /\\/$/ && $1 ~ /^d/) n = n \"/\";"
              " print $1, n ($10 == \"->\" ? \" -> \" $11 : \"\") ($8 == \"2001\" ? \" 2001\" : \"\") }' | sort");
  };
  const std::string kept = entries("rich.zip");
  ASSERT_EQ(kept,
            "-rw-r--r-- d/a.txt 2001\n-rw-rw-r-- d/shared.txt\n-rwxr-xr-x d/run\ndrwxr-xr-x d/\n"
            "drwxr-xr-x d/empty/\nlrwxrwxrwx d/link -> a.txt");
  const std::string left_comments =
      "archive-create: left out the 2 comments of rich.zip: of the archives written here only zip holds "
      "comments; pick .zip to keep them";
  for (const std::string target : {"zip", "7z", "tar.gz"}) {
    SCOPED_TRACE(target);
    const std::string out = "rich-out." + target;
    const Outcome run = vantorix({"recompress", "rich.zip", "--to", out, "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(entries(out), kept);
    if (target == "zip") {
      EXPECT_EQ(sh("unzip -z rich-out.zip | tail -n 1"), "about the archive");
      EXPECT_EQ(sh("zipnote rich-out.zip | grep -A 1 '^@ d/a.txt$' | tail -n 1"), "about a");
      EXPECT_THAT(run.out, Not(HasSubstr("caveat")));
    } else {
      EXPECT_THAT(run.out, HasSubstr("\u26a0 caveat: " + left_comments));
    }
  }

  // An encrypted zip stays encrypted, with its password and method, where the target is a zip.
  const Outcome locked = vantorix({"recompress", "locked.zip", "--password", "pw", "--to", "locked-out.zip",
                                   "--origin", origin_.string()});
  ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
  EXPECT_THAT(locked.out, Not(HasSubstr("caveat")));
  EXPECT_EQ(sh("zipinfo -v locked-out.zip d/a.txt | grep -c 'file security status: *encrypted'"), "1");
  EXPECT_EQ(sh("unzip -P pw -p locked-out.zip d/a.txt"), "hi");
  EXPECT_NE(std::system(("cd '" + dir_.string() + "' && unzip -P wrong -p locked-out.zip d/a.txt >/dev/null 2>&1")
                            .c_str()),
            0);
  const Outcome opened = vantorix({"recompress", "locked.zip", "--password", "pw", "--to", "locked-out.tar.gz",
                                   "--origin", origin_.string()});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  EXPECT_THAT(opened.out, HasSubstr("\u26a0 caveat: archive-create: locked.zip is encrypted and locked-out.tar.gz "
                                    "is not: of the archives written here only zip is encrypted; pick .zip to keep "
                                    "it so"));
  EXPECT_EQ(sh("bsdtar -xOf locked-out.tar.gz d/a.txt"), "hi");
}

// A comic page that holds several pictures (an animated GIF, a TIFF of two pages of two sizes)
// gives a PDF page for each, in order: none is lost. Judged by pdfinfo and the colour in the
// middle of each page as pdftoppm draws it.
TEST_F(FlowTest, EveryFrameOrPageOfAComicPageBecomesAPdfPage) {
  REQUIRE_TOOLS("convert", "bsdtar", "img2pdf", "pdfinfo", "pdftoppm");
  sh("mkdir pages && cd pages && convert -size 40x30 xc:white 1.png"
     " && convert -size 40x30 xc:red xc:lime xc:blue -loop 0 2.gif"
     " && convert -size 40x30 xc:yellow -size 50x20 xc:cyan 3.tif"
     " && bsdtar --format zip -cf ../frames.cbz 1.png 2.gif 3.tif");
  const Outcome run = vantorix({"convert", "frames.cbz", "--to", "pdf", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(sh("pdfinfo frames.pdf"), HasSubstr("Pages:           6"));
  EXPECT_EQ(sh("for p in 1 2 3 4 5 6; do pdftoppm -f $p -l $p -r 72 -png frames.pdf page"
               " && convert page-$p.png -gravity center -crop 1x1+0+0 -format '%[pixel:p] ' info:; done"),
            "srgb(255,255,255) srgb(255,0,0) srgb(0,255,0) srgb(0,0,255) srgb(255,255,0) srgb(0,255,255)");

  // Each page of a TIFF is held to the ceilings by its own size: a second page wider than a
  // picture may be is refused before it is read.
  // Two uncompressed grey pages, of 2 x 2 and 20000 x 1 pixels, written byte by byte.
  sh("cd pages && python3 -c '\n"
     "import struct\n"
     "def ifd(w, h, data_at, next_at):\n"
     "    tags = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, data_at), (277, 3, 1),\n"
     "            (278, 4, h), (279, 4, w * h)]\n"
     "    out = struct.pack(\"<H\", len(tags))\n"
     "    for tag, kind, value in tags:\n"
     "        out += struct.pack(\"<HHI\", tag, kind, 1) + struct.pack(\"<HH\" if kind == 3 else \"<I\", *((value, 0) if kind == 3 else (value,)))\n"
     "    return out + struct.pack(\"<I\", next_at)\n"
     "small, wide = b\"\\x80\" * 4, b\"\\x40\" * 20000\n"
     "ifd1_at = 8 + len(small); data2_at = ifd1_at + 114; ifd2_at = data2_at + len(wide)\n"
     "open(\"wide.tif\", \"wb\").write(b\"II*\\x00\" + struct.pack(\"<I\", ifd1_at) + small + ifd(2, 2, 8, ifd2_at) + wide\n"
     "                              + ifd(20000, 1, data2_at, 0))\n"
     "' && bsdtar --format zip -cf ../wide.cbz wide.tif");
  const Outcome wide = vantorix({"convert", "wide.cbz", "--to", "pdf", "--origin", origin_.string()});
  EXPECT_EQ(wide.status, 1) << wide.out << wide.err;
  EXPECT_THAT(wide.err, HasSubstr("`wide.tif` is too large to convert (a page over the size ceilings"));
  EXPECT_FALSE(fs::exists(dir_ / "wide.pdf"));
}

// A PDF made a comic keeps, beside its pages, what it says of itself that a comic holds: its
// title, author, subject and bookmarks, as the archive's ComicInfo.xml, read back by Python's
// XML parser; made a PDF again, the comic gives them back (pdfinfo).
TEST_F(FlowTest, APdfMadeAComicKeepsItsTitleAuthorAndBookmarks) {
  REQUIRE_TOOLS("gs", "pdfinfo", "unzip", "python3");
  sh("printf '%s\\n' '%!PS' '[ /Title (A & B <story>) /Author (Ann Writer) /Subject (Roads) /DOCINFO pdfmark'"
     " '[ /Title (Start) /Page 1 /OUT pdfmark' '[ /Title (Second part) /Page 2 /OUT pdfmark'"
     " '/Helvetica findfont 20 scalefont setfont' '72 700 moveto (one) show showpage'"
     " '72 700 moveto (two) show showpage' > story.ps && gs -q -sDEVICE=pdfwrite -o story.pdf story.ps");
  const Outcome run = vantorix({"convert", "story.pdf", "--to", "cbz", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(sh("unzip -Z1 story.cbz"), "p00001.jpg\np00002.jpg\nComicInfo.xml");
  EXPECT_EQ(sh("unzip -p story.cbz ComicInfo.xml | python3 -c '\n"
               "import sys, xml.etree.ElementTree as tree\n"
               "root = tree.parse(sys.stdin).getroot()\n"
               "print(root.findtext(\"Title\"), root.findtext(\"Writer\"), root.findtext(\"Summary\"), sep=\"|\")\n"
               "for page in root.iter(\"Page\"): print(page.get(\"Image\"), page.get(\"Bookmark\"))'"),
            "A & B <story>|Ann Writer|Roads\n0 Start\n1 Second part");
  const Outcome back = vantorix({"convert", "story.cbz", "--to", "pdf", "--out", "again.pdf", "--origin",
                                 origin_.string()});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(sh("pdfinfo again.pdf | grep -E '^(Title|Author|Pages):'"),
            "Title:           A & B <story>\nAuthor:          Ann Writer\nPages:           2");
}

TEST_F(FlowTest, ComicPagesBecomePdfPagesInNaturalOrder) {
  REQUIRE_TOOLS("ffmpeg", "bsdtar", "img2pdf", "pdfinfo");
  const fs::path comic = sample("story.cbz");
  const Outcome run = vantorix({"convert", comic.string(), "--to", "pdf", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string info = sh("pdfinfo -f 1 -l 10 story.pdf");
  EXPECT_THAT(info, HasSubstr("Pages:           4"));  // ComicInfo.xml is no page
  // Page n was 100 + n pixels wide: the widths in page order are those of 1, 2, 3, 10.
  static const std::regex page_size(R"re(Page +(\d+) size: +([\d.]+) x)re");
  std::vector<double> widths;
  for (std::sregex_iterator it(info.begin(), info.end(), page_size), end; it != end; ++it) {
    widths.push_back(std::stod((*it)[2]));
  }
  ASSERT_EQ(widths.size(), 4u) << info;
  EXPECT_TRUE(std::is_sorted(widths.begin(), widths.end())) << info;
  EXPECT_GT(widths[3] / widths[0], 109.0 / 101.0) << info;
}

// The page list names each page for the EPUB builder, which reads entities, percent
// escapes, "#" and "?" in a reference. Whatever the archive calls its pages, and whatever
// link entries it holds, the EPUB holds exactly its pages: none lost, nothing else brought in.
TEST_F(FlowTest, ComicEpubHoldsExactlyItsPagesWhateverTheirNames) {
  REQUIRE_TOOLS("ffmpeg", "bsdtar", "pandoc", "sha256sum");
  // Every picture differs in width. The "secret" ones lie where the hostile names would lead
  // from the call's scratch folder (in TMPDIR) and beside the comic; "outside.png" is what a
  // link entry of the archive names.
  sh(R"(picture() { ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=white:s=$1x90           -frames:v 1 picture.png && mv picture.png "$2"; }
      mkdir pages && w=100
      for name in '&#46;&#46;&#47;&#46;&#46;&#47;&#46;&#46;&#47;secret.png'                   '..%2F..%2F..%2Fsecret.png' 'Issue #1 - 01.png' '02 plain.png'                   'What?! 03.png' 'Tom & Jerry 04.png' '50%20off 05.png' '06 (x) [y].png'; do
        w=$((w + 10)) && picture $w "pages/$name" || exit 1
      done
      picture 300 tmp/secret.png && picture 310 secret.png && picture 320 outside.png &&
      ln -s "$PWD/outside.png" 'pages/07 link.png' &&
      (cd pages && bsdtar --format zip -cf ../book.cbz .) &&
      (cd pages && find . -type f -exec sha256sum {} + | cut -c1-64 | sort) > pages.sha)");
  const Outcome run = vantorix({"convert", "book.cbz", "--to", "epub", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines_of(run.out), Contains("wrote book.epub"));
  const std::string pages = read_file(dir_ / "pages.sha");
  ASSERT_EQ(lines_of(pages).size(), 8u) << pages;
  ASSERT_EQ(sh("sort -u pages.sha | wc -l"), "8");  // eight different pictures
  // Every picture the EPUB carries, by content.
  const std::string embedded = sh(
      "mkdir unpacked && cd unpacked && bsdtar -xf ../book.epub && "
      "find . -type f \\( -name '*.png' -o -name '*.jpg' -o -name '*.gif' \\) -exec sha256sum {} + "
      "| cut -c1-64 | sort");
  EXPECT_EQ(embedded + "\n", pages);
}

TEST_F(FlowTest, BatchConvertsManyFilesInParallel) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  constexpr int kFiles = 16;
  sh(fmt::format("mkdir in && i=0 && while [ $i -lt {} ]; do ffmpeg -nostdin -loglevel error "
                 "-f lavfi -i sine=frequency=$((300 + 20 * i)):duration=2 in/tone-$(printf %02d $i).wav "
                 "|| exit 1; i=$((i + 1)); done",
                 kFiles));
  const Outcome run = vantorix(
      {"batch", "in/*.wav", "--to", "mp3", "--out-dir", "out", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines_of(run.out), Contains(fmt::format("batch: {}/{} converted", kFiles, kFiles)));
  EXPECT_THAT(run.out, Not(HasSubstr("failed")));
  for (int i = 0; i < kFiles; ++i) {
    const fs::path out = dir_ / "out" / fmt::format("tone-{:02}.mp3", i);
    ASSERT_TRUE(fs::exists(out)) << out;
    const std::string probe = sh(fmt::format(
        "ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 '{}' | paste -sd, -",
        out.string()));
    EXPECT_THAT(probe, HasSubstr("mp3")) << out;
    EXPECT_NEAR(std::atof(probe.substr(probe.find(',') + 1).c_str()), 2.0, 0.3) << out;
  }
}

}  // namespace
}  // namespace real_engines
