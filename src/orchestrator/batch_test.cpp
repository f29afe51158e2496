/*
 * Tests the batch runner from the outside: output naming, the choice of packs to install, result
 * and event order, cancellation, how the light and heavy pools limit concurrency, and how a job's
 * failure or a program fault is reported. Most tests call run_batch_with so that they can fix the
 * permit counts and replace start_worker; a few use run_batch with the machine's defaults. Each
 * sink records events, and some also set the cancel flag, block, or throw at a chosen event.
 * Results are checked by input index, and by_job regroups the recorded events per job so their
 * order can be checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/batch_steps.h"
#include "orchestrator/flows_test_support.h"

namespace vantorix::orchestrator {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EventLog;
using testing::FlowsTest;

class BatchTest : public FlowsTest {
 protected:
  // a.txt, b.txt and c.txt in `folder` of the work folder.
  std::vector<fs::path> three_texts(std::string_view folder) const {
    // Each case passes its own folder name, so the cases' inputs and outputs never collide in the
    // shared work folder.
    return {write(fmt::format("{}/a.txt", folder), "a"), write(fmt::format("{}/b.txt", folder), "b"),
            write(fmt::format("{}/c.txt", folder), "c")};
  }
};

std::uint64_t index_of(const BatchEvent& event) {
  // Compiles only because every BatchEvent alternative carries an index field; this is the job
  // number that run_batch_with assigned from input order.
  return std::visit([](const auto& e) { return e.index; }, event.value);
}

// Each job's events, in the order the sink received them.
std::map<std::uint64_t, std::vector<BatchEvent>> by_job(const std::vector<BatchEvent>& events) {
  // A std::map, so iterating goes by job index, while each vector keeps the order in which the
  // sink received that job's events.
  std::map<std::uint64_t, std::vector<BatchEvent>> jobs;
  for (const auto& event : events) jobs[index_of(event)].push_back(event);
  return jobs;
}

// "photo.2024.heic" keeps ".2024", so only the last extension is replaced. "notes" has none, so
// one is added. A lone leading-dot name such as ".hidden" counts as having no extension. A
// relative or upper-case input keeps only its file name and swaps "HEIC".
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

// The manifest lists only "ai-stems", marked opt_in. Every other family gets nullptr from
// find_pack, and a family with no entry is always installed.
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
    std::vector<InputDetection> detected;
    // Detects first, as run_batch_with does, because batch_pack_families works from detections
    // rather than paths.
    for (const fs::path& input : c.inputs) detected.push_back(detect_input(input));
    EXPECT_EQ(batch_pack_families(detected, c.target, manifest, c.options), c.expected)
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
  // With three light permits the four text inputs may run at the same time, yet results stay in
  // input order because each job writes its own slot.
  settings.light_permits = 3;

  const auto results =
      run_batch_with(inputs, "md", origin(), out, common::CollisionPolicy::Suffix, {},
                     scheduler::new_cancel_flag(), sink, settings);

  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].value(), out / "a.md");
  EXPECT_EQ(results[1].value(), out / "photo.2024.md");
  // The content of bad.txt makes its conversion fail. That failure stays with input 2: input 3
  // still converts, and the batch still returns a result for every input.
  ASSERT_FALSE(results[2]);
  EXPECT_THAT(results[2].error(), HasSubstr("fake pandoc-convert: "));
  EXPECT_EQ(results[3].value(), out / "d.md");
  EXPECT_TRUE(fs::exists(out / "photo.2024.md"));

  const auto jobs = by_job(log.events());
  ASSERT_EQ(jobs.size(), 4u);
  // Expects, for each job, Started first, then only Job events (the first being Detected), and
  // last Done or Failed matching that job's result.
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
  // forward_batch_progress wraps each ProgressEvent without changing it, so input 3 shows the
  // conversion's own fractions, 0 then 1.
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
  // out_dir is nullopt, so convert_job never sets request.output, and the path comes from the
  // conversion itself.
  const auto results = run_batch({write("x/notes.txt", "text")}, "md", origin(), std::nullopt,
                                 common::CollisionPolicy::Suffix, {},
                                 scheduler::new_cancel_flag(), [](BatchEvent) {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value(), work_ / "x" / "notes.md");
}

// Each case traces how cancel interacts with run_batch_worker's checks. Set before the run:
// serve_queue's loop never takes a job. Set on job 1's Started: the worker is already past both
// checks, so the conversion sees the flag itself. Set on job 0's Done: the loop stops before
// taking job 1.
TEST_F(BatchTest, ACancelLeavesTheInputsNotYetBegunWithoutEventsAndCanceled) {
  // One light permit, so the inputs run one after the other in input order.
  enum class End { Converted, FailedItself, NotRun };
  struct Case {
    const char* name;
    bool before_the_run;
    std::optional<std::size_t> cancel_at_start_of;
    std::optional<std::size_t> cancel_at_end_of;
    std::vector<End> expected;
  } cases[] = {
      {"before the run", true, {}, {}, {End::NotRun, End::NotRun, End::NotRun}},
      {"while an input converts", false, 1, {}, {End::Converted, End::FailedItself, End::NotRun}},
      {"between two inputs", false, {}, 0, {End::Converted, End::NotRun, End::NotRun}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    const std::vector<fs::path> inputs = three_texts(c.name);
    const scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
    // Setting the flag before the call does not stop preinstall_packs, which never checks the
    // flag.
    if (c.before_the_run) cancel.set();
    EventLog<BatchEvent> log;
    const BatchSink sink = [&](BatchEvent event) {
      const std::uint64_t index = index_of(event);
      if ((std::holds_alternative<BatchEvent::Started>(event.value) &&
           c.cancel_at_start_of == index) ||
          (std::holds_alternative<BatchEvent::Done>(event.value) && c.cancel_at_end_of == index)) {
        cancel.set();
      }
      log(std::move(event));
    };
    BatchSettings settings;
    settings.light_permits = 1;

    const auto results = run_batch_with(inputs, "md", origin(), dir / "out",
                                        common::CollisionPolicy::Suffix, {}, cancel, sink, settings);

    // The packs are installed whatever the flag says.
    EXPECT_TRUE(fs::exists(packs_ / "documents" / "1.0.0"));
    ASSERT_EQ(results.size(), inputs.size());
    auto jobs = by_job(log.events());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Uses operator[] on a non-const map, so a job that sent no event yields an empty vector
      // rather than a missing key.
      const auto& events = jobs[i];
      switch (c.expected[i]) {
        case End::Converted:
          EXPECT_EQ(results[i].value(), dir / "out" / inputs[i].filename().replace_extension("md"));
          break;
        case End::FailedItself:
          // The running conversion sees the flag and ends with its own message.
          ASSERT_FALSE(results[i]) << i;
          EXPECT_NE(results[i].error(), "canceled");
          ASSERT_GE(events.size(), 2u) << i;
          EXPECT_TRUE(std::holds_alternative<BatchEvent::Started>(events.front().value));
          EXPECT_EQ(std::get<BatchEvent::Failed>(events.back().value).message,
                    results[i].error());
          break;
        case End::NotRun:
          // An empty optional in run.results becomes the error "canceled" when run_batch_with
          // builds its return value.
          EXPECT_EQ(results[i].error(), "canceled") << i;
          EXPECT_TRUE(events.empty()) << i;
          EXPECT_FALSE(fs::exists(dir / "out" / inputs[i].filename().replace_extension("md")));
          break;
      }
    }
  }
}

TEST_F(BatchTest, AnEmptyBatchReturnsNothingAndReportsNothing) {
  EventLog<BatchEvent> log;
  // With no inputs, start_workers starts no thread, since the limit is min(permits, 0). The
  // fallback serve_queue calls also return at once, because fetch_add gives 0, which is not below
  // 0 jobs.
  const auto results = run_batch({}, "md", origin(), std::nullopt, common::CollisionPolicy::Suffix,
                                 {}, scheduler::new_cancel_flag(),
                                 [&](BatchEvent event) { log(std::move(event)); });
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(BatchTest, HeavyConversionsNeverOverlap) {
  std::vector<fs::path> inputs;
  // The csv inputs are expected to take the heavy pool. heavy_permits stays at its default of 1,
  // so that pool gets a single worker; the 4 light permits have nothing to serve.
  for (int i = 0; i < 4; ++i) inputs.push_back(write(fmt::format("t{}.csv", i), "a,b\n"));
  std::mutex mutex;
  int running = 0;
  int most = 0;
  const BatchSink sink = [&](BatchEvent event) {
    std::lock_guard lock(mutex);
    // Started counts a job as running, and Done or Failed counts it as ended. The mutex keeps the
    // count exact when workers report at the same time.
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

TEST_F(BatchTest, LightInputsRunAlongsideHeavyOnesQueuedBeforeThem) {
  // Heavy inputs first, then light ones. The first heavy job holds its permit until both
  // light permits are in use at once, and each light job waits for the other: they meet
  // only if light inputs start while heavy ones are running or waiting.
  constexpr std::size_t kHeavy = 3;
  constexpr std::size_t kLightPermits = 2;
  std::vector<fs::path> inputs;
  for (std::size_t i = 0; i < kHeavy; ++i) inputs.push_back(write(fmt::format("h{}.csv", i), "a,b\n"));
  for (int i = 0; i < 4; ++i) inputs.push_back(write(fmt::format("l{}.txt", i), "light"));
  const auto& registry = *engine_registry::ENGINE_REGISTRY;
  // These checks confirm the premise of the test: the csv inputs go to the heavy queue and the txt
  // inputs to the light one.
  ASSERT_TRUE(route_is_heavy(registry, inputs.front(), "pdf"));
  ASSERT_FALSE(route_is_heavy(registry, inputs.back(), "pdf"));

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t light = 0, heavy = 0, most_light = 0, most_heavy = 0;
  bool met = false;
  const auto wait_for = [&](std::unique_lock<std::mutex>& lock, auto done) {
    // Only a batch that keeps light inputs behind heavy ones, or runs fewer light inputs at
    // once than it has light permits, gets here without meeting.
    // and such a batch holds the test until its time limit.
    changed.wait(lock, done);
  };
  const BatchSink sink = [&](BatchEvent event) {
    const bool is_heavy = index_of(event) < kHeavy;
    std::unique_lock lock(mutex);
    if (std::holds_alternative<BatchEvent::Started>(event.value)) {
      if (is_heavy) {
        most_heavy = std::max(most_heavy, ++heavy);
      } else {
        most_light = std::max(most_light, ++light);
        // met stays true once two light jobs have run at once, so light jobs that start later pass
        // straight through.
        met = met || light == kLightPermits;
      }
      changed.notify_all();
      // Only job 0 among the heavy jobs blocks, which holds the single heavy worker. changed.wait
      // releases the mutex while it waits, so other workers can still report.
      if (index_of(event) == 0 || !is_heavy) wait_for(lock, [&] { return met; });
    } else if (std::holds_alternative<BatchEvent::Done>(event.value) ||
               std::holds_alternative<BatchEvent::Failed>(event.value)) {
      // Ending needs no notify: waiters depend only on met, which only a Started event can set.
      --(is_heavy ? heavy : light);
    }
  };
  BatchSettings settings;
  settings.light_permits = kLightPermits;
  const auto results = run_batch_with(inputs, "pdf", origin(), root_ / "out",
                                      common::CollisionPolicy::Suffix, {},
                                      scheduler::new_cancel_flag(), sink, settings);

  EXPECT_EQ(most_light, kLightPermits);
  EXPECT_EQ(most_heavy, 1u);
  ASSERT_EQ(results.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(results[i].value(), root_ / "out" / inputs[i].filename().replace_extension("pdf"));
  }
}

TEST_F(BatchTest, EveryInputConvertsWhenTheSystemRefusesWorkerThreads) {
  struct Case {
    const char* name;
    // Counts every start_worker call across both pools, light pool first.
    int refuse_from;  // the first refused thread, counted from 1
  } cases[] = {
      {"the second and later threads", 2},
      {"every thread: the calling thread serves both pools", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / fmt::format("refuse-{}", c.refuse_from);
    const std::vector<fs::path> inputs = {
        write(fmt::format("refuse-{}/a.txt", c.refuse_from), "a"),
        write(fmt::format("refuse-{}/t.csv", c.refuse_from), "a,b\n"),
        write(fmt::format("refuse-{}/b.txt", c.refuse_from), "b"),
        write(fmt::format("refuse-{}/c.txt", c.refuse_from), "c")};
    BatchSettings settings;
    settings.light_permits = 3;
    int asked = 0;
    settings.start_worker = [&](std::function<void()> body) {
      if (++asked >= c.refuse_from) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
    EventLog<BatchEvent> log;
    const auto results = run_batch_with(inputs, "pdf", origin(), dir / "out",
                                        common::CollisionPolicy::Suffix, {},
                                        scheduler::new_cancel_flag(),
                                        [&](BatchEvent event) { log(std::move(event)); }, settings);
    ASSERT_EQ(results.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(results[i].value(), dir / "out" / inputs[i].filename().replace_extension("pdf"));
    }
    // Every input sent events, so none was dropped for lack of a thread.
    EXPECT_EQ(by_job(log.events()).size(), inputs.size());
  }
}

// A pool runs on as many workers as it has permits, however many inputs wait in it.
TEST_F(BatchTest, APoolStartsOneWorkerPerPermitNotPerInput) {
  std::vector<fs::path> inputs;
  // Six light inputs, but start_workers stops at min(2 permits, 6 jobs). The heavy queue is empty,
  // so it adds no worker, and start_worker is called exactly twice.
  for (int i = 0; i < 6; ++i) inputs.push_back(write(fmt::format("workers/{}.txt", i), "light"));
  ASSERT_FALSE(route_is_heavy(*engine_registry::ENGINE_REGISTRY, inputs.front(), "pdf"));
  BatchSettings settings;
  settings.light_permits = 2;
  int started = 0;
  settings.start_worker = [&](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  };
  const auto results = run_batch_with(inputs, "pdf", origin(), work_ / "workers" / "out",
                                      common::CollisionPolicy::Suffix, {},
                                      scheduler::new_cancel_flag(), [](BatchEvent) {}, settings);
  ASSERT_EQ(results.size(), inputs.size());
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(started, 2);
}

TEST_F(BatchTest, AResourceErrorInOneConversionFailsThatInputWithItsReason) {
  // The batch sink is called from inside the conversion, so it can stand in for any step
  // there that runs out of threads or memory.
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* reason;
  } cases[] = {
      {"no thread",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "Resource temporarily unavailable"},
      {"no memory", [] { throw std::bad_alloc(); }, "out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    const std::vector<fs::path> inputs = three_texts(c.name);
    EventLog<BatchEvent> log;
    const BatchSink sink = [&](BatchEvent event) {
      // Throws only on job 1's first Job event, which is sent from inside convert_detected within
      // convert_job's try block. A throw on Started would be outside it and would count as a
      // fault, as the next test shows.
      const bool raise = index_of(event) == 1 && std::holds_alternative<BatchEvent::Job>(event.value);
      // Logs before raising, so the event that triggers the error is still recorded.
      log(std::move(event));
      if (raise) c.raise();
    };
    const auto results = run_batch(inputs, "md", origin(), dir / "out",
                                   common::CollisionPolicy::Suffix, {},
                                   scheduler::new_cancel_flag(), sink);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]) << results[0].error();
    ASSERT_FALSE(results[1]);
    // convert_job words a system_error as "the system refused a resource: " followed by what(),
    // which contains the standard message for that error code. A bad_alloc gives "out of memory".
    EXPECT_THAT(results[1].error(), HasSubstr(c.reason));
    EXPECT_TRUE(results[2]) << results[2].error();
    const auto events = by_job(log.events()).at(1);
    EXPECT_TRUE(std::holds_alternative<BatchEvent::Started>(events.front().value));
    // run_batch_job still sends Failed after convert_job catches the error, so the job's events
    // end as for any other failure.
    EXPECT_EQ(std::get<BatchEvent::Failed>(events.back().value).message, results[1].error());
  }
}

TEST_F(BatchTest, AFaultInAWorkerEndsTheBatchAfterEveryWorkerHasEnded) {
  const std::vector<fs::path> inputs = {write("a.txt", "a"), write("b.txt", "b"),
                                        write("c.txt", "c")};
  const BatchSink sink = [](BatchEvent event) {
    // Started is sent by run_batch_job outside convert_job's try block. The logic_error therefore
    // reaches serve_queue's catch-all, which records it in run.faults.
    if (index_of(event) == 1 && std::holds_alternative<BatchEvent::Started>(event.value)) {
      throw std::logic_error("sink fault");
    }
  };
  // run_batch_with rethrows the fault of the lowest job index, and only after JoinAll has joined
  // every worker.
  EXPECT_THROW(run_batch(inputs, "md", origin(), root_ / "out", common::CollisionPolicy::Suffix,
                         {}, scheduler::new_cancel_flag(), sink),
               std::logic_error);
  // The worker that recorded the fault keeps taking inputs, so the jobs before and after the
  // faulty one still write their outputs.
  EXPECT_TRUE(fs::exists(root_ / "out" / "a.md"));
  EXPECT_TRUE(fs::exists(root_ / "out" / "c.md"));
}

}  // namespace
}  // namespace vantorix::orchestrator
