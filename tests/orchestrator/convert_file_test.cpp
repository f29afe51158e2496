// One conversion end to end against the signed test pack origin: events, chains, the
// target-size search, pack refusals and failures, and the collision policies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "orchestrator/orchestrator.h"
#include "pack-manager/pack_manager.h"
#include "event_text.h"
#include "test_origin.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vantorix;
using orchestrator::ProgressEvent;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels ";
const std::string kWav = std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + "samples ";
const std::string kPdf = "%PDF-1.7\nsome words ";
const std::string kMkv = std::string("\x1A\x45\xDF\xA3", 4) + "matroska ";

using vantorix::test_support::lines_of;
using vantorix::test_support::read_file;

using test_origin::event_text;

class ConvertFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("vantorix-convert-{}", ::getpid());
    fs::remove_all(root_);
    ASSERT_TRUE(test_origin::build_test_origin(root_ / "origin"));
    test_origin::OriginOptions bad;
    bad.wrong_digest = {"images"};
    ASSERT_TRUE(test_origin::build_test_origin(root_ / "bad-origin", bad));
    fs::create_directories(root_ / "tmp");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  // TMPDIR goes back to the folder root_ was made in, which a repeated run (--gtest_repeat)
  // starts from again.
  static void TearDownTestSuite() {
    fs::remove_all(root_);
    ::setenv("TMPDIR", root_.parent_path().c_str(), 1);
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = root_ / info->name();
    fs::create_directories(work_ / "in");
    ::setenv("VANTORIX_APP_DATA_DIR", (work_ / "appdata").c_str(), 1);
    ::setenv("FAKE_ENGINE_LOG", (work_ / "engine.log").c_str(), 1);
  }

  fs::path input(const std::string& name, const std::string& content) {
    const fs::path path = work_ / "in" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  orchestrator::ConvertOutcome convert(const fs::path& in, std::string target,
                                       common::ConvertOptions options = {},
                                       common::CollisionPolicy policy = common::CollisionPolicy::Suffix,
                                       std::optional<fs::path> output = std::nullopt,
                                       fs::path origin = {}) {
    events_.clear();
    orchestrator::ConvertRequest request;
    request.input = in;
    request.target = std::move(target);
    request.origin = origin.empty() ? root_ / "origin" : origin;
    request.output = std::move(output);
    request.policy = policy;
    request.options = std::move(options);
    request.progress = [this](ProgressEvent event) { events_.push_back(std::move(event)); };
    return orchestrator::convert_file(request);
  }

  // The event lines without progress fractions and downloads.
  std::vector<std::string> milestones() const {
    std::vector<std::string> lines;
    for (const auto& event : events_) {
      if (std::holds_alternative<ProgressEvent::Progress>(event.value)) continue;
      if (std::holds_alternative<ProgressEvent::Downloading>(event.value)) continue;
      lines.push_back(event_text(event));
    }
    return lines;
  }

  std::vector<float> fractions() const {
    std::vector<float> values;
    for (const auto& event : events_) {
      if (auto* p = std::get_if<ProgressEvent::Progress>(&event.value)) values.push_back(p->fraction);
    }
    return values;
  }

  std::vector<std::string> engine_log() const {
    return lines_of(read_file(work_ / "engine.log"));
  }

  static inline fs::path root_;
  fs::path work_;
  std::vector<ProgressEvent> events_;
};

TEST_F(ConvertFileTest, DirectRouteReportsItsEventsInOrder) {
  const fs::path in = input("song.wav", kWav + "fake:progress");
  auto out = convert(in, "aac");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, work_ / "in" / "song.m4a");
  EXPECT_EQ(read_file(*out), kWav + "fake:progress");

  ASSERT_GE(events_.size(), 6u);
  EXPECT_EQ(event_text(events_[0]), "Detected wav Magic");
  EXPECT_EQ(event_text(events_[1]), "EngineChosen Ffmpeg");
  EXPECT_EQ(event_text(events_[2]), "Caveat Saved as .m4a, so the length and seeking stay exact.");
  // A folder origin hands the whole file over at once: one report, done == total.
  const auto& download = std::get<ProgressEvent::Downloading>(events_[3].value);
  EXPECT_EQ(download.pack, "media");
  EXPECT_EQ(download.total, download.done);
  EXPECT_EQ(milestones().back(), "PackReady media");
  const auto values = fractions();
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values.front(), 0.0f);
  EXPECT_EQ(values.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_GT(values.size(), 2u) << "the engine's own progress lines are reported";
}

TEST_F(ConvertFileTest, AnInstalledPackIsNotDownloadedAgain) {
  const fs::path in = input("photo.png", kPng);
  ASSERT_TRUE(convert(in, "webp"));
  ASSERT_TRUE(convert(in, "webp"));
  int downloads = 0;
  for (const auto& event : events_) {
    if (auto* d = std::get_if<ProgressEvent::Downloading>(&event.value)) {
      ++downloads;
      EXPECT_EQ(d->total, d->done);
    }
  }
  EXPECT_EQ(downloads, 1);
  EXPECT_TRUE(fs::exists(work_ / "in" / "photo (1).webp"));
}

// An update of the pack that a running conversion's engine comes from, by another job of the
// same process, leaves the folder in place until the conversion has ended.
TEST_F(ConvertFileTest, AConversionKeepsItsPackFolderInPlaceUntilItEnds) {
  const fs::path in = input("photo.png", kPng + "fake:sleep");
  const auto cancel = scheduler::new_cancel_flag();
  std::optional<orchestrator::ConvertOutcome> outcome;
  std::atomic<bool> returned = false;
  std::thread running([&] {
    orchestrator::ConvertRequest request;
    request.input = in;
    request.target = "webp";
    request.origin = root_ / "origin";
    request.cancel = cancel;
    request.progress = [](ProgressEvent) {};
    outcome = orchestrator::convert_file(request);
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitLimit;
  while (engine_log().empty() && !returned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (engine_log().empty()) {
    cancel.set();
    running.join();
    FAIL() << "the engine never started";
  }

  // The same pack and version with other content: what an update of the origin brings.
  auto manifest = pack_manager::load_manifest(root_ / "origin");
  ASSERT_TRUE(manifest) << manifest.error();
  const fs::path update = work_ / "update";
  fs::create_directories(update / "content");
  std::ofstream(update / "content" / "swapped.txt") << "new";
  const fs::path artifact = update / "images.tar.zst";
  ASSERT_EQ(std::system(fmt::format("tar --zstd -cf '{}' -C '{}' swapped.txt", artifact.string(),
                                    (update / "content").string())
                            .c_str()),
            0);
  const std::string bytes = read_file(artifact);
  for (auto& pack : manifest->packs) {
    if (pack.id != "images") continue;
    auto& entry = pack.artifacts.at(pack_manager::platform_target());
    entry.url = artifact.string();
    entry.sha256 = pack_manager::sha256_hex(bytes);
    entry.size_bytes = bytes.size();
  }
  const fs::path packs = work_ / "appdata" / "packs";
  auto install = [&] {
    return pack_manager::install_pack(*manifest, "images", pack_manager::DirectFetcher(), packs,
                                      [](std::uint64_t, std::optional<std::uint64_t>) {});
  };
  auto in_use = install();
  ASSERT_TRUE(in_use) << pack_manager::fmt_pack_error(in_use.error());
  EXPECT_FALSE(fs::exists(in_use->dir / "swapped.txt")) << "swapped under a running engine";
  in_use->lock.release();

  cancel.set();
  running.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::unexpected(std::string("job was canceled")));
  auto after = install();
  ASSERT_TRUE(after) << pack_manager::fmt_pack_error(after.error());
  EXPECT_TRUE(fs::exists(after->dir / "swapped.txt"));
}

TEST_F(ConvertFileTest, ChainRunsBothHopsThroughTheScratchFolder) {
  const fs::path in = input("report.pdf", kPdf);
  auto out = convert(in, "mp3");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, work_ / "in" / "report.mp3");
  const std::vector<std::string> expected = {
      "Detected pdf Magic", "EngineChosen Poppler \u2192 Kokoro",
      "Caveat Only the words are read aloud. Layout, images and tables are left out.",
      "PackReady documents", "PackReady ai-tts"};
  EXPECT_EQ(milestones(), expected);
  for (float f : fractions()) EXPECT_LE(f, 1.0f);
  const auto log = engine_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("pdf-render|")) << log[0];
  EXPECT_NE(log[0].find("/mc-chain-"), std::string::npos) << log[0];
  EXPECT_TRUE(log[1].starts_with("tts-speak|")) << log[1];
}

// Hop 1 (the media engine, with its own progress lines) fills the first half of the bar and
// hop 2 the second; hop 2's packs are made ready only after hop 1 has ended.
TEST_F(ConvertFileTest, ChainHopsReportProgressInTheirHalves) {
  const fs::path in = input("talk.mkv", kMkv + "fake:progress");
  common::ConvertOptions options;
  options.enabled_optin = {"ai-stems"};
  auto out = convert(in, "stems", options);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(milestones()[1], "EngineChosen Ffmpeg \u2192 Demucs");
  std::vector<float> hop1, hop2;
  bool second_hop = false;
  for (const auto& event : events_) {
    if (auto* ready = std::get_if<ProgressEvent::PackReady>(&event.value)) {
      second_hop = second_hop || ready->pack == "ai-stems";
    } else if (auto* p = std::get_if<ProgressEvent::Progress>(&event.value)) {
      (second_hop ? hop2 : hop1).push_back(p->fraction);
    }
  }
  // Hop 1's own lines come between its 0 and its end; the runner may miss the last of them
  // (fractions sent after the engine's exit are dropped), so only its two ends are certain.
  ASSERT_GE(hop1.size(), 2u);
  ASSERT_FALSE(hop2.empty());
  for (float f : hop1) EXPECT_TRUE(f >= 0.0f && f <= 0.5f) << f;
  for (float f : hop2) EXPECT_TRUE(f >= 0.5f && f <= 1.0f) << f;
  EXPECT_EQ(hop1.back(), 0.5f);
  EXPECT_EQ(hop2.back(), 1.0f);
  std::vector<float> all = hop1;
  all.insert(all.end(), hop2.begin(), hop2.end());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(ConvertFileTest, ChainWithNothingToNarrateLeavesNoChainFolder) {
  const fs::path in = input("scan.pdf", kPdf + "fake:empty");
  auto out = convert(in, "mp3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "no text could be extracted from this pdf, so there is nothing to narrate \u2014 if it "
            "is a scan or photographed pages, convert it with OCR first");
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) {
    EXPECT_EQ(entry.path().filename().string().find("mc-chain"), std::string::npos) << entry.path();
  }
}

// A time limit holds for a chain as a whole: the second step may run only for what the first
// left of it, and is stopped at that, its failure naming the time it had. The first step takes
// at least a second, so what is left is at least a second short of the whole. (A first
// conversion installs both steps' packs, whose installation would otherwise take of the
// limit too, all of it on a slow machine.)
TEST_F(ConvertFileTest, AChainsSecondStepGetsWhatTheFirstLeftOfItsTimeLimit) {
  auto installed = convert(input("warm.pdf", kPdf), "mp3");
  ASSERT_TRUE(installed) << installed.error();
  const fs::path in = input("report.pdf", kPdf + "fake:chain-slow");
  common::ConvertOptions options;
  options.timeout = std::chrono::seconds(8);
  auto out = convert(in, "mp3", options);
  ASSERT_FALSE(out);
  ASSERT_EQ(engine_log().size(), 4u) << "the second step never started: " << out.error();
  // The second step, Kokoro from the first step's text, is the one stopped.
  const std::string stopped = "\u2192 mp3 (Kokoro): engine timed out after ";
  const auto at = out.error().find(stopped);
  ASSERT_NE(at, std::string::npos) << out.error();
  const std::string given = out.error().substr(at + stopped.size());
  ASSERT_TRUE(given.ends_with("s")) << out.error();
  const double seconds = std::stod(given) / (given.ends_with("ms") ? 1000 : 1);
  EXPECT_LE(seconds, 7.0) << out.error();
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) {
    EXPECT_EQ(entry.path().filename().string().find("mc-chain"), std::string::npos) << entry.path();
  }
}

TEST_F(ConvertFileTest, TargetSizeSearchKeepsTheHighestQualityThatFits) {
  const fs::path in = input("photo.png", kPng + "fake:sized");
  common::ConvertOptions options;
  options.target_max_bytes = 6000;  // the fake writes quality x 100 bytes
  auto out = convert(in, "jpg", options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs::file_size(*out), 6000u);
  std::vector<std::string> qualities;
  for (const auto& line : engine_log()) {
    const auto at = line.find("MC_QUALITY=");
    qualities.push_back(line.substr(at + 11, line.find(' ', at) - at - 11));
  }
  EXPECT_EQ(qualities, (std::vector<std::string>{"52", "74", "63", "57", "60", "61", "60"}));
  EXPECT_EQ(fractions().front(), 0.0f);
  for (const auto& line : milestones()) EXPECT_FALSE(line.starts_with("Caveat")) << line;
}

TEST_F(ConvertFileTest, TargetSizeSearchThatCannotFitSaysSo) {
  const fs::path in = input("photo.png", kPng + "fake:sized");
  common::ConvertOptions options;
  options.target_max_bytes = 500;
  auto out = convert(in, "jpg", options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs::file_size(*out), 1000u);
  EXPECT_EQ(milestones().back(),
            "Caveat Couldn't get under 500 B \u2014 saved the smallest version (quality 10).");
  EXPECT_EQ(engine_log().size(), 7u);
}

// An engine's notes come after everything else the conversion reports, once the output is
// there: for a chain, each step's in turn; for the target-size search, the saved run's only.
TEST_F(ConvertFileTest, NotesOfEachStepComeLastAndOnlyForASuccess) {
  const auto notes_of = [](std::string_view prog) {
    return std::vector<std::string>{fmt::format("Note {} kept page 1 of 3", prog),
                                     fmt::format("Note {} left out the cover picture", prog)};
  };
  common::ConvertOptions sized;
  sized.target_max_bytes = 6000;
  struct Case {
    std::string name;
    std::string content;
    std::string target;
    common::ConvertOptions options;
    std::vector<std::string> notes;  // empty: the conversion fails
  };
  std::vector<std::string> chain = notes_of("pdf-render");
  for (auto& note : notes_of("tts-speak")) chain.push_back(note);
  const Case cases[] = {
      {"photo.png", kPng + "fake:notes", "jpg", {}, notes_of("vips")},
      {"report.pdf", kPdf + "fake:notes", "mp3", {}, chain},
      {"sized.png", kPng + "fake:notes fake:sized", "jpg", sized, notes_of("vips")},
      {"broken.png", kPng + "fake:notes fake:fail", "jpg", {}, {}},
  };
  for (const auto& c : cases) {
    auto out = convert(input(c.name, c.content), c.target, c.options);
    EXPECT_EQ(out.has_value(), !c.notes.empty()) << c.name;
    std::vector<std::string> lines = milestones();
    const auto first_note = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& line) { return line.starts_with("Note "); });
    EXPECT_EQ(std::vector<std::string>(first_note, lines.end()), c.notes) << c.name;
    if (!events_.empty() && !c.notes.empty()) {
      EXPECT_TRUE(std::holds_alternative<ProgressEvent::Note>(events_.back().value)) << c.name;
    }
  }
}

// A chain tells as many notes as one engine does, in all, and its second step's notes name the
// user's file, never the chain's intermediate one.
TEST_F(ConvertFileTest, AChainTellsAtMostTwentyNotesNamingTheUsersFile) {
  auto out = convert(input("report.pdf", kPdf + "fake:many-notes"), "mp3");
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> expected;
  for (int n = 1; n <= 15; ++n) expected.push_back(fmt::format("Note pdf-render note {} of report.pdf", n));
  for (int n = 1; n <= 5; ++n) expected.push_back(fmt::format("Note tts-speak note {} of report.pdf", n));
  expected.push_back("Note \u2026 and 10 more notes");
  std::vector<std::string> notes;
  for (const std::string& line : milestones()) {
    if (line.starts_with("Note ")) notes.push_back(line);
  }
  EXPECT_EQ(notes, expected);
}

// A drawing chained to a PDF through a picture: the note says that its text and shapes became
// pixels, which the PDF could have held; a chain to a picture format says nothing of it.
TEST_F(ConvertFileTest, ADrawingChainedToAPdfSaysItBecamePixels) {
  const fs::path in = input("plan.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>\n");
  const std::pair<std::string, std::size_t> cases[] = {{"pdf", 1}, {"jpg", 0}};
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    auto out = convert(in, target);
    ASSERT_TRUE(out) << out.error();
    std::size_t said = 0;
    for (const std::string& line : milestones()) {
      said += line == "Note drew `plan.svg` as a picture of pixels on its way to pdf: its text and shapes are "
                      "pixels in the PDF (no route here keeps a drawing's text and shapes in a PDF)";
    }
    EXPECT_EQ(said, expected);
  }
}

TEST_F(ConvertFileTest, OptInPackIsRefusedUnlessEnabled) {
  const fs::path in = input("song.wav", kWav);
  auto refused = convert(in, "vocals");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "`ai-stems` is an opt-in pack and is never installed automatically (AGPL-quarantined, "
            "kept out of the default install) \u2014 enable it explicitly to use this conversion");
  EXPECT_FALSE(fs::exists(work_ / "appdata" / "packs" / "ai-stems"));

  common::ConvertOptions options;
  options.enabled_optin = {"ai-stems"};
  auto out = convert(in, "vocals", options, common::CollisionPolicy::Suffix);
  ASSERT_TRUE(out) << out.error();
  // The output extension equals the input's, so the input itself is never replaced.
  EXPECT_EQ(*out, work_ / "in" / "song (1).wav");
}

TEST_F(ConvertFileTest, OcrAndSpeechPacksArePreparedBeforeTheEngine) {
  const fs::path png = input("page.png", kPng);
  common::ConvertOptions options;
  options.ocr_lang = "eng+deu";
  ASSERT_TRUE(convert(png, "txt", options));
  EXPECT_EQ(milestones().back(), "PackReady ocr-lang-deu");
  EXPECT_TRUE(fs::exists(work_ / "appdata" / "packs" / "ocr" / "1.0.0" / "engine" / "tesseract" /
                         "share" / "tessdata" / "deu.traineddata"));

  const fs::path wav = input("talk.wav", kWav);
  ASSERT_TRUE(convert(wav, "txt"));
  EXPECT_EQ(milestones().back(), "PackReady ai-stt-small");
  const std::string model = (work_ / "appdata" / "packs" / "ai-stt-small" / "1.0.0" / "model.bin").string();
  EXPECT_NE(engine_log().back().find("MC_STT_MODEL=" + model), std::string::npos) << engine_log().back();
}

TEST_F(ConvertFileTest, FailuresEndWithOneMessage) {
  const fs::path png = input("photo.png", kPng);
  struct Case {
    fs::path input;
    std::string target;
    fs::path origin;
    std::string message;  // a prefix of the expected text
  };
  const Case cases[] = {
      {work_ / "in" / "missing.png", "webp", {}, "read error: No such file or directory (os error 2)"},
      {input("noise", "zzzz"), "webp", {}, "could not detect the format of "},
      {png, "JPG", {}, "no route for png \u2192 JPG (not wired yet)"},
      {png, "webp", root_ / "bad-origin", "converter pack: "},
      {png, "webp", root_ / "no-such-origin", "converter pack: "},
      {input("broken.png", kPng + "fake:fail"), "webp", {},
       "engine `Libvips` exited with status 3: fake vips: cannot convert broken.png"},
  };
  for (const auto& c : cases) {
    auto out = convert(c.input, c.target, {}, common::CollisionPolicy::Suffix, std::nullopt, c.origin);
    ASSERT_FALSE(out) << c.target;
    EXPECT_TRUE(out.error().starts_with(c.message)) << out.error();
  }
  EXPECT_FALSE(fs::exists(work_ / "in" / "broken.webp"));
}

TEST_F(ConvertFileTest, CollisionPolicies) {
  const fs::path in = input("photo.png", kPng);
  std::ofstream(work_ / "in" / "photo.webp") << "old";

  auto suffixed = convert(in, "webp", {}, common::CollisionPolicy::Suffix);
  ASSERT_TRUE(suffixed);
  EXPECT_EQ(*suffixed, work_ / "in" / "photo (1).webp");

  auto skipped = convert(in, "webp", {}, common::CollisionPolicy::Skip);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "engine `Libvips` exited with status 0: output skipped by collision policy");
  EXPECT_EQ(read_file(work_ / "in" / "photo.webp"), "old");

  auto replaced = convert(in, "webp", {}, common::CollisionPolicy::Overwrite);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(work_ / "in" / "photo.webp"), kPng);

  auto into_folder = convert(in, "webp", {}, common::CollisionPolicy::Suffix, work_ / "out/");
  ASSERT_TRUE(into_folder) << into_folder.error();
  EXPECT_EQ(*into_folder, work_ / "out" / "photo.webp");
}

}  // namespace
