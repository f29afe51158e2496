// Unit tests of the single conversion's rules: output paths, size texts, language packs,
// download throttling, pack error marking and the narration check.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "orchestrator/conversion_steps.h"
#include "orchestrator/orchestrator.h"

namespace fs = std::filesystem;
using namespace vantorix::orchestrator;

// Only the last extension is replaced ("photo.2024.heic" becomes "photo.2024.jpg"). One is
// appended when there is none, and a name that only begins with a dot counts as having none. An
// equal extension stays, and "a/.." gets ".jpg" appended, which gives "a/...jpg".
TEST(OutputPath, ReplacesOrAppendsTheExtension) {
  struct Case {
    const char* input;
    const char* ext;
    const char* expected;
  };
  const Case cases[] = {
      {"dir/photo.heic", "jpg", "dir/photo.jpg"}, {"photo.2024.heic", "jpg", "photo.2024.jpg"},
      {"photo", "jpg", "photo.jpg"},              {".photo", "jpg", ".photo.jpg"},
      {"scan.pdf", "pdf", "scan.pdf"},            {"a/..", "jpg", "a/...jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_extension_replaced(c.input, c.ext), fs::path(c.expected)) << c.input;
  }
}

// A trailing slash or an existing folder (`dir` is made first) counts as a folder, and the output
// is named after the input there. A bare name gets the extension, and a name that has its own
// extension keeps it even when it differs from "jpg".
TEST(OutputPath, ResolvesFoldersAndFileNames) {
  const fs::path dir = fs::temp_directory_path() / "vantorix-orch-out-test";
  fs::create_directories(dir);
  struct Case {
    fs::path requested;
    const char* input;
    fs::path expected;
  };
  const Case cases[] = {
      {"out/", "in/photo.heic", "out/photo.jpg"},
      {dir, "in/photo.heic", dir / "photo.jpg"},
      // A stem that holds a dot loses its last dotted part inside a folder.
      {"out/", "in/photo.2024.heic", "out/photo.jpg"},
      {"result", "photo.heic", "result.jpg"},
      {"result.png", "photo.heic", "result.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_output_path(c.requested, c.input, "jpg"), c.expected) << c.requested;
  }
  // The folder is only removed when every case ran, since EXPECT_EQ does not return early.
  fs::remove_all(dir);
}

TEST(SizeText, UsesBinaryUnitsWithHalfToEvenRounding) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1000, "1000 B"},  {500000, "488 KB"},   {1048576, "1.0 MB"},
      {1048575, "1024 KB"}, {1536, "2 KB"},    {2560, "2 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(LossyFormat, IgnoresCase) {
  EXPECT_TRUE(is_lossy_format("JPG"));
  EXPECT_TRUE(is_lossy_format("heif"));
  EXPECT_FALSE(is_lossy_format("png"));
}

// "eng" needs no pack in any case, and an absent or empty option gives none. Other codes are
// trimmed and lowercased, empty parts are dropped, and duplicates count once, in the order they
// first appear.
TEST(PackPreparation, OcrLanguagePacks) {
  struct Case {
    std::optional<std::string> ocr_lang;
    std::vector<std::string> packs;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"eng", {}},
      {"ENG", {}},
      {"", {}},
      {"eng+deu", {"ocr-lang-deu"}},
      {" deu + FRA +deu+", {"ocr-lang-deu", "ocr-lang-fra"}},
  };
  for (const auto& c : cases) {
    vantorix::common::ConvertOptions options;
    options.ocr_lang = c.ocr_lang;
    EXPECT_EQ(ocr_lang_packs(options), c.packs) << c.ocr_lang.value_or("(none)");
  }
}

// Only the exact lowercase "turbo" picks the turbo pack; the default and "Turbo" both give the
// small one.
TEST(PackPreparation, SpeechModelPackNeedsExactlyTurbo) {
  vantorix::common::ConvertOptions options;
  EXPECT_EQ(stt_model_pack(options), "ai-stt-small");
  options.stt_model = "Turbo";
  EXPECT_EQ(stt_model_pack(options), "ai-stt-small");
  options.stt_model = "turbo";
  EXPECT_EQ(stt_model_pack(options), "ai-stt-turbo");
}

// Marking is idempotent: a message that already has the prefix comes back unchanged.
TEST(PackPreparation, MarksPackErrorsOnce) {
  EXPECT_EQ(mark_pack_error("fetch failed: x"), "converter pack: fetch failed: x");
  EXPECT_EQ(mark_pack_error("converter pack: fetch failed: x"), "converter pack: fetch failed: x");
}

// The loop makes 81 calls in 64 KiB steps from 0 to 5 MiB, but only the first call and each call
// that reaches a new whole mebibyte report, which gives six events.
TEST(PackPreparation, DownloadEventsAreThrottledToOnePerMebibyte) {
  std::vector<std::uint64_t> reported;
  ProgressSink sink = [&](ProgressEvent event) {
    reported.push_back(std::get<ProgressEvent::Downloading>(event.value).done);
  };
  auto progress = report_download_progress(sink, "images");
  const std::uint64_t total = 5 * 1024 * 1024;
  for (std::uint64_t done = 0; done <= total; done += 64 * 1024) progress(done, total);
  const std::vector<std::uint64_t> expected = {0, 1 << 20, 2 << 20, 3 << 20, 4 << 20, 5 << 20};
  EXPECT_EQ(reported, expected);
}

TEST(PackPreparation, NarrationNeedsSomeText) {
  const fs::path dir = fs::temp_directory_path() / "vantorix-orch-narrate-test";
  fs::create_directories(dir);
  auto write = [&](const char* name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  EXPECT_TRUE(check_narratable_text(write("text.txt", "hello"), "txt"));
  // A vertical tab counts as text here, while space, tab, CR, LF and form feed do not.
  EXPECT_TRUE(check_narratable_text(write("vt.txt", "\v"), "txt"));
  EXPECT_EQ(check_narratable_text(write("empty.txt", ""), "txt").error(),
            "there is no text in this file to narrate");
  EXPECT_EQ(check_narratable_text(write("blank.txt", " \t\r\n\f"), "txt").error(),
            "there is no text in this file to narrate");
  // Only the first 4,096 bytes are looked at.
  EXPECT_FALSE(check_narratable_text(write("late.txt", std::string(4096, ' ') + "text"), "txt"));
  // A PDF whose extracted text is blank gets a message of its own that points to OCR.
  EXPECT_EQ(check_narratable_text(write("scan.pdf", "\n\n"), "pdf").error(),
            "no text could be extracted from this pdf, so there is nothing to narrate \u2014 if it "
            "is a scan or photographed pages, convert it with OCR first");
  EXPECT_TRUE(check_narratable_text(dir / "missing.txt", "txt")
                  .error()
                  .starts_with("cannot read the text to narrate: No such file or directory"));
  fs::remove_all(dir);
}

// 100 names that alternate between two prefixes must all differ, so the counter alone has to keep
// them apart.
TEST(ScratchNames, NeverRepeat) {
  std::set<fs::path> names;
  for (int i = 0; i < 100; ++i) {
    names.insert(unique_scratch_path(i % 2 ? "chain" : "targetsize", std::nullopt).filename());
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_TRUE(unique_scratch_path("targetsize", "jpg").filename().string().ends_with(".jpg"));
}

// The first hop's end and the second hop's start both map to 0.5, so a chain's fraction never goes
// back between hops.
TEST(EventAdapters, ChainHopsMeetAtOneHalf) {
  std::vector<float> fractions;
  ProgressSink sink = [&](ProgressEvent event) {
    fractions.push_back(std::get<ProgressEvent::Progress>(event.value).fraction);
  };
  first_hop_progress(sink)(1.0f);
  second_hop_progress(sink)(0.0f);
  second_hop_progress(sink)(1.0f);
  EXPECT_EQ(fractions, (std::vector<float>{0.5f, 0.5f, 1.0f}));

  std::vector<ProgressEvent> events;
  ProgressSink collect = [&](ProgressEvent event) { events.push_back(std::move(event)); };
  // The forwarder drops Entry events and passes PackReady on, so one event arrives out of two.
  auto archive = forward_archive_event(collect);
  archive(ArchiveEvent{ArchiveEvent::Entry{"page-1.png"}});
  archive(ArchiveEvent{ArchiveEvent::PackReady{"images", "/packs/images/1"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ProgressEvent::PackReady>(events[0].value).pack, "images");
}
