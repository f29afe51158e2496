/*
 * Checks the pieces the comic and conversion flows lean on: how `run_wrapper_tool` turns a child's
 * exit status, standard error, launch failure and cancellation into messages, plus
 * `make_absolute`, the scaled archive sink and the rename-or-copy move of a finished archive.
 * `fresh_dir` gives each test its own temp folder, keyed by process id. `shell` wraps a script in
 * `/bin/sh -c`, so a test can pick any exit status, error output or signal. The `Runner` constants
 * tie a script to one `WrapperTool` kind and, where given, the action word that appears in its
 * messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/comic_flow.h"
#include "orchestrator/flow_steps.h"
#include "support/test_support.h"

namespace vantorix::orchestrator {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh folder of this test process in the temp folder.
fs::path fresh_dir(std::string_view name) {
  // The process id keeps parallel test processes apart, and removing the folder first clears what
  // an earlier run with the same id left behind.
  const fs::path dir = fs::temp_directory_path() /
                       (std::string(name) + "-" + std::to_string(platform::current_process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

platform::Invocation shell(std::string script) {
  platform::Invocation invocation;
  invocation.program = "/bin/sh";
  invocation.args = {"-c", std::move(script)};
  return invocation;
}

using Runner = std::function<ToolResult(platform::Invocation, const scheduler::CancelFlag&)>;

const Runner kPdfSplit = [](platform::Invocation invocation, const scheduler::CancelFlag& cancel) {
  return run_wrapper_tool(std::move(invocation), cancel, WrapperTool::Pdf, "split");
};
const Runner kRenderPage = [](platform::Invocation invocation, const scheduler::CancelFlag& cancel) {
  return run_wrapper_tool(std::move(invocation), cancel, WrapperTool::RenderPage);
};
const Runner kBuildEpub = [](platform::Invocation invocation, const scheduler::CancelFlag& cancel) {
  return run_wrapper_tool(std::move(invocation), cancel, WrapperTool::BuildEpub);
};
const Runner kArchiveExtract = [](platform::Invocation invocation,
                                  const scheduler::CancelFlag& cancel) {
  return run_wrapper_tool(std::move(invocation), cancel, WrapperTool::Archive, "extract");
};

// One row of the table test: `runner` points at one of the constants above, and an empty
// `expected_error` means the run must succeed.
struct RunnerCase {
  const char* name;
  const Runner* runner;
  std::string script;
  std::string expected_error;  // empty: success
};

// The rows pin down the rules: exit 3 from the PDF tool still succeeds; error text is trimmed ("
// bad page \n" becomes "bad page"); blank or non-UTF-8 error output gets a tool-specific hint
// instead; and a child killed by a signal fails like a nonzero exit.
TEST(ToolRunners, ExitStatusAndStandardErrorBecomeTheFlowsMessages) {
  const RunnerCase cases[] = {
      {"pdf tool ok", &kPdfSplit, "exit 0", ""},
      {"pdf tool warnings", &kPdfSplit, "echo warn >&2; exit 3", ""},
      {"pdf tool fails", &kPdfSplit, "echo '  bad page \n' >&2; exit 2",
       "pdf split failed: bad page"},
      {"pdf tool blank", &kPdfSplit, "printf ' \\n\\t\\r\\n' >&2; exit 1",
       "pdf split failed \u2014 the PDF may be encrypted (wrong/no password), corrupt, or "
       "otherwise unreadable"},
      {"pdf tool not utf-8", &kPdfSplit, "printf 'bad \\377\\n' >&2; exit 1",
       "pdf split failed \u2014 the PDF may be encrypted (wrong/no password), corrupt, or "
       "otherwise unreadable"},
      {"render status 3", &kRenderPage, "exit 3",
       "rendering a page failed \u2014 the PDF may be encrypted, corrupt, or have no renderable "
       "pages"},
      {"render signal", &kRenderPage, "kill -9 $$",
       "rendering a page failed \u2014 the PDF may be encrypted, corrupt, or have no renderable "
       "pages"},
      {"epub with text", &kBuildEpub, "echo 'no such image' >&2; exit 1",
       "building the EPUB failed: no such image"},
      {"epub blank", &kBuildEpub, "exit 1",
       "building the EPUB failed \u2014 one of the pages may be an image format the EPUB writer "
       "can't embed"},
      {"archive blank", &kArchiveExtract, "echo '   ' >&2; exit 2",
       "archive extract failed \u2014 the archive may be encrypted (wrong/no password), corrupt, "
       "or an unsupported format"},
      {"archive with text", &kArchiveExtract, "echo 'CRC error' >&2; exit 2",
       "archive extract failed: CRC error"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh cancel flag, so no case sees another's cancel.
    auto result = (*c.runner)(shell(c.script), scheduler::new_cancel_flag());
    if (c.expected_error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      // ASSERT stops here, because reading `error()` from a result that succeeded would be
      // invalid.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected_error) << c.name;
    }
  }
}

TEST(ToolRunners, AChildWritingMoreThanAPipeHoldsIsDrainedWhileItRuns) {
  // 4000 lines of about 41 bytes come to roughly 160 KB, more than a pipe buffer holds. If
  // standard error were read only after the child exits, the child would block on a full pipe and
  // the run would never end.
  auto result = run_wrapper_tool(
      shell("i=0; while [ $i -lt 4000 ]; do echo 'a line of error output to fill the pipe' >&2; "
            "i=$((i+1)); done; echo last >&2; exit 1"),
      scheduler::new_cancel_flag(), WrapperTool::Archive, "extract");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("archive extract failed: a line of error"));
  // Only the tail of the output is kept, so the message ends with the final "last" line.
  EXPECT_THAT(result.error(), ::testing::EndsWith("\nlast"));
}

// However much a tool writes on standard error, and however long its lines, its message is
// made of its last six lines, each of 4 KiB at most.
TEST(ToolRunners, AFloodOfErrorOutputCostsLittleMemory) {
  platform::Invocation flood;
  // The flood program lives in the source tree's fake engines.
  flood.program = fs::path(VANTORIX_SOURCE_DIR) / "tests/fake-engines/bin/flood";
  flood.args = {"2"};
  ToolResult result;
  const std::uint64_t growth = test_support::peak_memory_growth([&] {
    result = run_wrapper_tool(flood, scheduler::new_cancel_flag(), WrapperTool::Archive, "extract");
  });
  // 32u << 20 is 32 MiB, the ceiling on the peak memory the run may add.
  EXPECT_LT(growth, 32u << 20);
  ASSERT_FALSE(result);
  std::string lines;
  // The expected message is six lines: five repeated lines, then one line cut to 4096 characters
  // and ended with an ellipsis.
  for (int i = 0; i < 5; ++i) lines += "error: the same complaint once more now\n";
  EXPECT_EQ(result.error(), "archive extract failed: " + lines + std::string(4096, 'x') + "\u2026");
}

TEST(ToolRunners, LaunchFailuresNameTheTool) {
  platform::Invocation missing;
  // A program that does not exist makes the launch itself fail; the message names the tool and its
  // action word, if it has one.
  missing.program = "/nonexistent/bin/tool";
  const scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
  EXPECT_THAT(run_wrapper_tool(missing, cancel, WrapperTool::Pdf, "images\u2192pdf").error(),
              StartsWith("failed to launch pdf images\u2192pdf: "));
  EXPECT_THAT(run_wrapper_tool(missing, cancel, WrapperTool::RenderPage).error(),
              StartsWith("failed to launch rendering a page: "));
  EXPECT_THAT(run_wrapper_tool(missing, cancel, WrapperTool::Archive, "create").error(),
              StartsWith("failed to launch archive create: "));
}

TEST(ToolRunners, AFlagSetBeforeTheStartStopsTheChildAtTheFirstPoll) {
  const fs::path marker = fresh_dir("vantorix-runner-cancel") / "marker";
  const scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
  // The flag is set before any run starts. The marker is only touched after `sleep 30`, so its
  // absence shows that no child got that far.
  cancel.set();
  const std::string script = "sleep 30; touch '" + marker.string() + "'";
  EXPECT_EQ(run_wrapper_tool(shell(script), cancel, WrapperTool::Pdf, "split").error(),
            "pdf split canceled");
  EXPECT_EQ(run_wrapper_tool(shell(script), cancel, WrapperTool::BuildEpub).error(),
            "comic conversion canceled");
  EXPECT_EQ(run_wrapper_tool(shell(script), cancel, WrapperTool::Archive, "extract").error(),
            "archive extract canceled");
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(marker.parent_path());
}

TEST(ToolRunners, ACancelWhileRunningStopsTheWholeProcessTree) {
  const fs::path dir = fresh_dir("vantorix-runner-tree");
  const scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
  // The grandchild writes its id, then the test cancels (or once the run has ended without).
  std::atomic<bool> returned = false;
  // Polls every 10 ms until the grandchild's id file appears, or until the run has returned
  // without it, then sets the flag.
  std::thread canceller([&] {
    while (!returned && !fs::exists(dir / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set();
  });
  auto result = run_wrapper_tool(
      shell("sleep infinity & echo $! > '" + (dir / "pid.tmp").string() + "'; mv '" +
            (dir / "pid.tmp").string() + "' '" + (dir / "pid").string() + "'; wait"),
      cancel, WrapperTool::RenderPage);
  // This lets the canceller leave its loop even when the run ended before any `pid` file appeared.
  returned = true;
  canceller.join();
  EXPECT_EQ(result.error(), "comic conversion canceled");
  std::ifstream pid_file(dir / "pid");
  // If the file is missing or unreadable, `grandchild` stays 0 and the ASSERT below catches it.
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  // One the cancel missed never ends by itself.
  EXPECT_TRUE(test_support::process_ends(grandchild)) << "the cancel left the grandchild running";
  fs::remove_all(dir);
}

TEST(MakeAbsolute, KeepsAbsolutePathsAndJoinsRelativeOnesToTheCurrentFolder) {
  // `make_absolute` does not fold "..": the relative path is joined to the current folder as
  // written.
  EXPECT_EQ(make_absolute("/pages/p1.jpg").value(), fs::path("/pages/p1.jpg"));
  EXPECT_EQ(make_absolute("pages/../x").value(), fs::current_path() / "pages/../x");
}

TEST(ScaledArchiveSink, MapsProgressIntoItsRangeAndPassesOtherEventsOn) {
  std::vector<ArchiveEvent> seen;
  const ArchiveSink sink = [&](ArchiveEvent event) { seen.push_back(std::move(event)); };
  // The range is 0.5 to 1.0, so inputs 0, 0.5 and 1 must come out as 0.5, 0.75 and 1.0 exactly.
  const ScaledArchiveSink scaled{sink, 0.5f, 1.0f};
  const ArchiveSink adapter = as_archive_sink(scaled);
  for (float x : {0.0f, 0.5f, 1.0f}) adapter(ArchiveEvent{ArchiveEvent::Progress{x}});
  // Entry and PackReady events must reach the inner sink unchanged and in their order.
  adapter(ArchiveEvent{ArchiveEvent::Entry{"p1.jpg"}});
  adapter(ArchiveEvent{ArchiveEvent::PackReady{"documents", "/packs/documents/1"}});
  ASSERT_EQ(seen.size(), 5u);
  const float expected[] = {0.5f, 0.75f, 1.0f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<ArchiveEvent::Progress>(seen[i].value).fraction, expected[i]);
  }
  EXPECT_EQ(std::get<ArchiveEvent::Entry>(seen[3].value).path, fs::path("p1.jpg"));
  const auto& ready = std::get<ArchiveEvent::PackReady>(seen[4].value);
  EXPECT_EQ(ready.pack, "documents");
  EXPECT_EQ(ready.path, fs::path("/packs/documents/1"));
}

TEST(MoveArchive, FallsBackToCopyAndDeleteWhenTheRenameFails) {
  const fs::path dir = fresh_dir("vantorix-move-archive");
  fs::create_directories(dir / "scratch");
  const fs::path archive = dir / "scratch" / "comic.zip";
  std::ofstream(archive) << "zip bytes";
  // Simulates a rename across file systems (EXDEV) without needing two mounts.
  const auto cross_device = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };

  // The copy fails too: nothing moved, and the output is named.
  auto failed = move_archive_to(archive, dir / "missing" / "out.cbz", cross_device);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("writing " + (dir / "missing" / "out.cbz").string() + ": "));
  EXPECT_TRUE(fs::exists(archive));

  // An existing output checks that the copy overwrites it.
  std::ofstream(dir / "out.cbz") << "an older file";
  ASSERT_TRUE(move_archive_to(archive, dir / "out.cbz", cross_device));
  EXPECT_FALSE(fs::exists(archive));
  std::ifstream moved(dir / "out.cbz");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "zip bytes");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorix::orchestrator
