#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/batch_archive_internal.h"
#include "orchestrator/flows_test_support.h"

namespace vantorix::orchestrator {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EventLog;
using testing::FlowsTest;

using BatchTest = FlowsTest;

std::uint64_t index_of(const BatchEvent& event) {
  return std::visit([](const auto& e) { return e.index; }, event.value);
}

// Each job's events, in the order the sink received them.
std::map<std::uint64_t, std::vector<BatchEvent>> by_job(const std::vector<BatchEvent>& events) {
  std::map<std::uint64_t, std::vector<BatchEvent>> jobs;
  for (const auto& event : events) jobs[index_of(event)].push_back(event);
  return jobs;
}

TEST(BatchOutputPath, ReplacesOnlyTheLastExtension) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/in/photo.heic", "/out/photo.jpg"},
      {"/in/photo.2024.heic", "/out/photo.2024.jpg"},
      {"/in/notes", "/out/notes.jpg"},
      {"/in/.hidden", "/out/.hidden.jpg"},
      {"relative/photo.HEIC", "/out/photo.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_output_path("/out", c.input, "jpg"), fs::path(c.expected)) << c.input;
  }
}

TEST_F(BatchTest, PackFamiliesAreTriedOncePerBatchInHopOrder) {
  pack_manager::Manifest manifest;
  pack_manager::PackEntry stems;
  stems.id = "ai-stems";
  stems.opt_in = true;
  manifest.packs.push_back(stems);
  common::ConvertOptions stems_enabled;
  stems_enabled.enabled_optin = {"ai-stems"};

  const fs::path a_txt = write("a.txt", "alpha");
  const fs::path b_txt = write("b.txt", "beta");
  const fs::path csv = write("table.csv", "a,b\n1,2\n");
  const fs::path png = write("picture.png", "not really a picture");
  const fs::path md = write("story.md", "# story");
  const fs::path cbz = write("comic.cbz", "pages");
  const fs::path wav = write("song.wav", "sound");
  const fs::path missing = work_ / "missing.txt";

  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    const char* target;
    common::ConvertOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"one family for two inputs", {a_txt, b_txt}, "md", {}, {"documents"}},
      {"families in input order", {a_txt, csv, png}, "pdf", {}, {"documents", "images"}},
      {"both hops of a chain", {md}, "mp3", {}, {"documents", "ai-tts"}},
      {"comic routes need the archives", {cbz}, "pdf", {}, {"archives"}},
      {"opt-in not enabled", {wav}, "stems", {}, {}},
      {"opt-in enabled", {wav}, "stems", stems_enabled, {"ai-stems"}},
      {"unreadable input adds nothing", {missing, a_txt}, "md", {}, {"documents"}},
      {"no route adds nothing", {a_txt}, "no-such-target", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_pack_families(c.inputs, c.target, manifest, c.options), c.expected)
        << c.name;
  }
}

TEST_F(BatchTest, ResultsComeInInputOrderWithEachJobsEventsInOrder) {
  const std::vector<fs::path> inputs = {
      write("a.txt", "alpha"), write("photo.2024.txt", "dated"),
      write("bad.txt", "fake:fail"), write("d.txt", "delta")};
  const fs::path out = root_ / "out";
  EventLog<BatchEvent> log;
  const BatchSink sink = [&](BatchEvent event) { log(std::move(event)); };
  BatchSettings settings;
  settings.light_permits = 3;

  const auto results =
      run_batch_with(inputs, "md", origin(), out, common::CollisionPolicy::Suffix, {},
                     scheduler::new_cancel_flag(), sink, settings);

  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].value(), out / "a.md");
  EXPECT_EQ(results[1].value(), out / "photo.2024.md");
  ASSERT_FALSE(results[2]);
  EXPECT_THAT(results[2].error(), HasSubstr("fake pandoc-convert: "));
  EXPECT_EQ(results[3].value(), out / "d.md");
  EXPECT_TRUE(fs::exists(out / "photo.2024.md"));

  const auto jobs = by_job(log.events());
  ASSERT_EQ(jobs.size(), 4u);
  for (const auto& [index, events] : jobs) {
    ASSERT_GE(events.size(), 3u) << index;
    const auto& started = std::get<BatchEvent::Started>(events.front().value);
    EXPECT_EQ(started.input, inputs[index]);
    const auto& detected = std::get<BatchEvent::Job>(events[1].value);
    EXPECT_TRUE(std::holds_alternative<ProgressEvent::Detected>(detected.event.value));
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_TRUE(std::holds_alternative<BatchEvent::Job>(events[i].value)) << index;
    }
    if (index == 2) {
      EXPECT_EQ(std::get<BatchEvent::Failed>(events.back().value).message, results[2].error());
    } else {
      EXPECT_EQ(std::get<BatchEvent::Done>(events.back().value).output, *results[index]);
    }
  }
  // The progress of a job reaches the sink unchanged.
  std::vector<float> fractions;
  for (const auto& event : jobs.at(3)) {
    if (const auto* job = std::get_if<BatchEvent::Job>(&event.value)) {
      if (const auto* p = std::get_if<ProgressEvent::Progress>(&job->event.value)) {
        fractions.push_back(p->fraction);
      }
    }
  }
  EXPECT_THAT(fractions, ElementsAre(0.0f, 1.0f));
}

TEST_F(BatchTest, WithoutAnOutputFolderEachOutputGoesBesideItsInput) {
  const auto results = run_batch({write("x/notes.txt", "text")}, "md", origin(), std::nullopt,
                                 common::CollisionPolicy::Suffix, {},
                                 scheduler::new_cancel_flag(), [](BatchEvent) {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value(), work_ / "x" / "notes.md");
}

TEST_F(BatchTest, ACancelBeforeTheStartStillInstallsPacksButRunsNoJob) {
  const scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
  cancel.set();
  EventLog<BatchEvent> log;
  const auto results = run_batch({write("a.txt", "a"), write("b.txt", "b")}, "md", origin(),
                                 root_ / "out", common::CollisionPolicy::Suffix, {}, cancel,
                                 [&](BatchEvent event) { log(std::move(event)); });
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) EXPECT_EQ(result.error(), "canceled");
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(fs::exists(packs_ / "documents" / "1.0.0"));
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(BatchTest, AnEmptyBatchReturnsNothingAndReportsNothing) {
  EventLog<BatchEvent> log;
  const auto results = run_batch({}, "md", origin(), std::nullopt, common::CollisionPolicy::Suffix,
                                 {}, scheduler::new_cancel_flag(),
                                 [&](BatchEvent event) { log(std::move(event)); });
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(BatchTest, HeavyConversionsNeverOverlap) {
  std::vector<fs::path> inputs;
  for (int i = 0; i < 4; ++i) inputs.push_back(write(fmt::format("t{}.csv", i), "a,b\n"));
  std::mutex mutex;
  int running = 0;
  int most = 0;
  const BatchSink sink = [&](BatchEvent event) {
    std::lock_guard lock(mutex);
    if (std::holds_alternative<BatchEvent::Started>(event.value)) most = std::max(most, ++running);
    if (std::holds_alternative<BatchEvent::Done>(event.value) ||
        std::holds_alternative<BatchEvent::Failed>(event.value)) {
      --running;
    }
  };
  BatchSettings settings;
  settings.light_permits = 4;
  const auto results = run_batch_with(inputs, "xlsx", origin(), root_ / "out",
                                      common::CollisionPolicy::Suffix, {},
                                      scheduler::new_cancel_flag(), sink, settings);
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(most, 1);
}

TEST_F(BatchTest, AnInputWhoseThreadCannotStartFailsAloneAndTheBatchEnds) {
  const std::vector<fs::path> inputs = {write("a.txt", "a"), write("b.txt", "b"),
                                        write("c.txt", "c")};
  BatchSettings settings;
  int started = 0;
  settings.start_worker = [&](std::function<void()> body) {
    if (++started == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  const auto results =
      run_batch_with(inputs, "md", origin(), root_ / "out", common::CollisionPolicy::Suffix, {},
                     scheduler::new_cancel_flag(), [](BatchEvent) {}, settings);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_THAT(results[1].error(), HasSubstr("could not start a worker thread for"));
  EXPECT_THAT(results[1].error(), HasSubstr("b.txt"));
  EXPECT_TRUE(results[2]);
}

TEST_F(BatchTest, AFaultInAWorkerEndsTheBatchAfterEveryWorkerHasEnded) {
  const std::vector<fs::path> inputs = {write("a.txt", "a"), write("b.txt", "b"),
                                        write("c.txt", "c")};
  const BatchSink sink = [](BatchEvent event) {
    if (index_of(event) == 1 && std::holds_alternative<BatchEvent::Started>(event.value)) {
      throw std::logic_error("sink fault");
    }
  };
  EXPECT_THROW(run_batch(inputs, "md", origin(), root_ / "out", common::CollisionPolicy::Suffix,
                         {}, scheduler::new_cancel_flag(), sink),
               std::logic_error);
  EXPECT_TRUE(fs::exists(root_ / "out" / "a.md"));
  EXPECT_TRUE(fs::exists(root_ / "out" / "c.md"));
}

}  // namespace
}  // namespace vantorix::orchestrator
