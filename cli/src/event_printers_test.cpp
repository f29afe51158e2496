/*
 * Pins the exact text, stream and notes for each watch event, the text for each archive event, and
 * bundle listings built from small hand-made indexes. The _line and _text functions are called
 * directly, without running any flow.
 */
#include "event_printers.h"

#include <gtest/gtest.h>

namespace vantorix::cli {
namespace {

namespace pm = pack_manager;
using orchestrator::ArchiveEvent;
using watch::WatchEvent;

// The loop below walks a table of single-event cases; the notes of a converted file are checked
// separately after it.
TEST(VantorixWatchEventLines, StreamAndWordingPerEvent) {
  struct Case {
    WatchEvent event;
    bool to_stderr;
    std::string text;
  };
  // Each case checks the text and the stream; none of these conversions carries notes, so the
  // notes must come back empty.
  const std::vector<Case> cases = {
      {{WatchEvent::Watching{"/in", "/in/converted"}}, false, "watching /in (outputs → /in/converted)\n"},
      // Only the input's name before the arrow, the whole output path after it.
      {{WatchEvent::Converted{"/in/a b.png", "/in/converted/a b.jpg"}}, false,
       "converted a b.png → /in/converted/a b.jpg\n"},
      {{WatchEvent::Converted{"/", "/out/x.jpg"}}, false, "converted / → /out/x.jpg\n"},
      // A skipped file shows its full path and never the conversion's message.
      {{WatchEvent::Skipped{"/in/a.xyz", "no route for xyz → jpg"}}, true,
       "skipped /in/a.xyz (no route for the preset target)\n"},
      {{WatchEvent::Failed{"/in/a.png", "engine failed: boom"}}, true, "failed /in/a.png: engine failed: boom\n"},
      {{WatchEvent::Converted{"/in/bad\xff.png", "/o/bad\xff.jpg"}}, false,
       "converted bad\xEF\xBF\xBD.png → /o/bad\xEF\xBF\xBD.jpg\n"},
  };
  for (const auto& c : cases) {
    const WatchEventLine line = watch_event_line(c.event);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.to_stderr, c.to_stderr) << c.text;
    EXPECT_EQ(line.notes, "") << c.text;
  }
  // The engine's notes follow, for standard error, each naming the file.
  const WatchEventLine noted = watch_event_line(
      WatchEvent{WatchEvent::Converted{"/in/scan.tiff", "/o/scan.gif", {"kept page 1 of 3", "no colour profile"}}});
  // Only the main line goes in text. The notes name the input's file name, not its full path, and
  // keep their order.
  EXPECT_EQ(noted.text, "converted scan.tiff → /o/scan.gif\n");
  EXPECT_EQ(noted.notes, "note: scan.tiff: kept page 1 of 3\nnote: scan.tiff: no colour profile\n");
}

// Each archive event maps to one string, compared whole, line end included.
TEST(VantorixArchiveEventLines, PackEntryPercentAndCaveat) {
  // Progress is the fraction times a hundred: 0.5 reads 50%, 0.337 reads 34%, and 1.5 passes
  // through as 150%.
  const std::vector<std::pair<ArchiveEvent, std::string>> cases = {
      {{ArchiveEvent::PackReady{"archives", "/data/packs/archives/1.0.0"}},
       "pack `archives` ready at /data/packs/archives/1.0.0\n"},
      {{ArchiveEvent::Entry{"out/sub/a.txt"}}, "  out/sub/a.txt\n"},
      {{ArchiveEvent::Progress{0.0f}}, "progress: 0%\n"},
      {{ArchiveEvent::Progress{0.5f}}, "progress: 50%\n"},
      {{ArchiveEvent::Progress{1.0f}}, "progress: 100%\n"},
      {{ArchiveEvent::Progress{0.337f}}, "progress: 34%\n"},
      // Neither clamped nor checked.
      {{ArchiveEvent::Progress{1.5f}}, "progress: 150%\n"},
      {{ArchiveEvent::Caveat{"archive-extract: left out a link\narchive-extract: 1 left out in all"}},
       "⚠ caveat: archive-extract: left out a link\n⚠ caveat: archive-extract: 1 left out in all\n"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(archive_event_line(event), text);
}

TEST(VantorixBundleListing, LinesForIncludedExcludedAndCaveats) {
  // The expected caveat lines, one for each exclusion reason, are written out in full so that any
  // change of wording fails.
  const std::string cisco_note =
      "  caveat: H.264 (MP4) export needs a one-time download of Cisco's OpenH264 — not included in "
      "the offline bundle (Cisco's license forbids rebundling)\n";
  const std::string optin_note =
      "  caveat: EPS/PS rendering uses the optional Ghostscript pack (AGPL) — not in the offline "
      "bundle; enable + fetch it explicitly\n";
  // Builds an index for a fixed target. Each included pack gets version "1.0.0", a file name made
  // from its id and a 64-character filler field; the listing prints none of these.
  auto index_of = [](std::vector<std::string> included, std::vector<pm::ExcludedPack> excluded) {
    pm::BundleIndex index;
    index.target = "windows-x86_64";
    for (auto& id : included) index.included.push_back({id, "1.0.0", id + ".tar.zst", std::string(64, 'a')});
    index.excluded = std::move(excluded);
    return index;
  };
  struct Case {
    const char* what;
    pm::BundleIndex index;
    std::string text;
  };
  // The cases cover both reasons and no exclusions, which gives no caveat lines. They also cover
  // an empty pack list, a repeated reason (its caveat printed once) and reasons in reverse order
  // (caveats follow first appearance).
  const std::vector<Case> cases = {
      {"both reasons",
       index_of({"images", "documents"}, {{"openh264", pm::ExclusionReason::CiscoOrigin},
                                           {"vector-eps-ps", pm::ExclusionReason::OptIn}}),
       "  target: windows-x86_64\n  packs (2): images, documents\n  excluded openh264 (CiscoOrigin)\n"
       "  excluded vector-eps-ps (OptIn)\n" +
           cisco_note + optin_note},
      {"nothing excluded", index_of({"images"}, {}), "  target: windows-x86_64\n  packs (1): images\n"},
      {"nothing included", index_of({}, {}), "  target: windows-x86_64\n  packs (0): \n"},
      {"one reason twice",
       index_of({"images"}, {{"a", pm::ExclusionReason::OptIn}, {"b", pm::ExclusionReason::OptIn}}),
       "  target: windows-x86_64\n  packs (1): images\n  excluded a (OptIn)\n  excluded b (OptIn)\n" +
           optin_note},
      {"opt-in first",
       index_of({"images"}, {{"gs", pm::ExclusionReason::OptIn}, {"h264", pm::ExclusionReason::CiscoOrigin}}),
       "  target: windows-x86_64\n  packs (1): images\n  excluded gs (OptIn)\n  excluded h264 (CiscoOrigin)\n" +
           optin_note + cisco_note},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_listing_text(c.index), c.text) << c.what;
}

}  // namespace
}  // namespace vantorix::cli
