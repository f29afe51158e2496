// The lines `convert` and `batch` print per event, and the recipe made from --to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recipe.h"

namespace vantorix::cli {
namespace {

using orchestrator::BatchEvent;
using orchestrator::ProgressEvent;

// Each case gives one event and the exact line progress_event_line returns for it, with no line
// end. Percentages are rounded rather than cut off, so 0.999 gives 100%, and -0.0 prints as 0%
// with no sign.
TEST(ProgressLines, EachEventGivesItsLine) {
  struct Case {
    ProgressEvent event;
    std::string line;
  };
  // Downloading takes the total, the pack name and the bytes so far, so 1048576 of 4194304 is 25%.
  // A total that is absent or 0 gives the ellipsis form instead of a percentage. A path byte that
  // is not UTF-8 shows as U+FFFD. Ties go to the even whole number: 12.5 gives 12, 37.5 gives 38,
  // and 2.5 gives 2.
  const std::vector<Case> cases = {
      {{ProgressEvent::Detected{"heic", "Magic"}}, "detected: heic (Magic)"},
      {{ProgressEvent::EngineChosen{"Poppler → Kokoro"}}, "engine: Poppler → Kokoro"},
      {{ProgressEvent::Caveat{"loses layers"}}, "⚠ caveat: loses layers"},
      {{ProgressEvent::Note{"kept page 1 of 3"}}, "note: kept page 1 of 3"},
      {{ProgressEvent::Downloading{4194304, "images", 1048576}}, "downloading images: 25%"},
      {{ProgressEvent::Downloading{4194304, "images", 4194304}}, "downloading images: 100%"},
      {{ProgressEvent::Downloading{std::nullopt, "media", 10}}, "downloading media…"},
      {{ProgressEvent::Downloading{0, "media", 0}}, "downloading media…"},
      {{ProgressEvent::PackReady{"images", "/data/packs/images/1.0.0"}},
       "pack `images` ready at /data/packs/images/1.0.0"},
      {{ProgressEvent::PackReady{"images", std::string("/data/\xff", 7)}},
       "pack `images` ready at /data/\uFFFD"},
      {{ProgressEvent::Progress{0.5f}}, "progress: 50%"},
      {{ProgressEvent::Progress{0.999f}}, "progress: 100%"},
      {{ProgressEvent::Progress{0.0f}}, "progress: 0%"},
      {{ProgressEvent::Progress{-0.0f}}, "progress: 0%"},
      {{ProgressEvent::Progress{0.125f}}, "progress: 12%"},  // halves go to the even neighbour
      {{ProgressEvent::Progress{0.375f}}, "progress: 38%"},
      // 0.025f times 100 is 2.5 in single precision (2.5000000373 in double).
      {{ProgressEvent::Progress{0.025f}}, "progress: 2%"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_event_line(c.event), c.line);
}

// Each batch line carries "[index] " and its own line end. Downloading keeps only the pack name
// with an ellipsis, and PackReady drops its path, so a batch never prints per-job percentages or
// pack paths.
TEST(ProgressLines, BatchLinesCarryTheIndexAndLeaveOutDownloadDetail) {
  struct Case {
    BatchEvent event;
    std::string text;
    bool to_stderr;
  };
  // Notes and failures go to standard error. A failure text of several lines gets the tag on every
  // line. An empty line becomes "[4]" with no trailing blank, and the final line end adds no empty
  // tagged line.
  const std::vector<Case> cases = {
      {{BatchEvent::Started{"in/a.png", 0}}, "[0] start in/a.png\n", false},
      {{BatchEvent::Job{{ProgressEvent::Detected{"png", "Extension"}}, 3}},
       "[3] detected: png (Extension)\n", false},
      {{BatchEvent::Job{{ProgressEvent::Caveat{"flattens"}}, 1}}, "[1] ⚠ caveat: flattens\n", false},
      {{BatchEvent::Job{{ProgressEvent::Note{"kept page 1 of 3"}}, 5}}, "[5] note: kept page 1 of 3\n", true},
      {{BatchEvent::Job{{ProgressEvent::Downloading{4194304, "images", 1048576}}, 2}},
       "[2] downloading images…\n", false},
      {{BatchEvent::Job{{ProgressEvent::PackReady{"images", "/p/images/1"}}, 2}},
       "[2] pack `images` ready\n", false},
      {{BatchEvent::Job{{ProgressEvent::Progress{0.025f}}, 12}}, "[12] progress: 2%\n", false},
      {{BatchEvent::Done{"out/a (1).jpg", 0}}, "[0] done -> out/a (1).jpg\n", false},
      {{BatchEvent::Failed{"read error: gone", 7}}, "[7] failed: read error: gone\n", true},
      {{BatchEvent::Failed{"engine failed: vips\nline one\n\nline three\n", 4}},
       "[4] failed: engine failed: vips\n[4] line one\n[4]\n[4] line three\n", true},
  };
  for (const auto& c : cases) {
    const BatchLine line = batch_event_line(c.event);
    EXPECT_EQ(line.text, c.text);
    // The streamed text names the case whose stream choice was wrong.
    EXPECT_EQ(line.to_stderr, c.to_stderr) << c.text;
  }
}

TEST(ProgressLines, RecipeFromToKeepsEveryPackAndAnEmptyLanguage) {
  // With no preset, --to gives the target. An empty lang stays an empty string rather than
  // becoming absent, and the repeated pack name is kept twice, not merged.
  auto recipe = resolve_recipe(std::nullopt, std::nullopt, "pdf", "", {"openh264", "openh264"});
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->target, "pdf");
  common::ConvertOptions expected;
  expected.ocr_lang = "";
  expected.enabled_optin = {"openh264", "openh264"};
  EXPECT_EQ(recipe->options, expected);

  // No lang and no packs leave the options equal to a default-built ConvertOptions.
  auto without_lang = resolve_recipe(std::nullopt, std::nullopt, "jpg", std::nullopt, {});
  ASSERT_TRUE(without_lang.has_value());
  EXPECT_EQ(without_lang->options, common::ConvertOptions{});

  // Having neither preset nor target is a bad-usage error, even though a language and a pack were
  // given.
  auto none = resolve_recipe(std::nullopt, std::nullopt, std::nullopt, "eng", {"x"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "specify a target with --to or a recipe with --preset");
  EXPECT_EQ(none.error().code, ErrorCode::BadUsage);
}

}  // namespace
}  // namespace vantorix::cli
