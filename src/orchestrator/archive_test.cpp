#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "orchestrator/comic_flow.h"
#include "orchestrator/flow_steps.h"
#include "orchestrator/flows_test_support.h"
#include "orchestrator/rename_refusal_test_support.h"
#include "paths/paths.h"
#include "platform/leftovers_test_support.h"
#include "test_support.h"

namespace vantorix::orchestrator {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::EventLog;
using testing::FlowsTest;

// Events as short texts: "pack archives", "progress 0", "entry a/x.txt" (relative to `base`),
// "caveat TEXT".
std::vector<std::string> describe(const std::vector<ArchiveEvent>& events, const fs::path& base) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (const auto* ready = std::get_if<ArchiveEvent::PackReady>(&event.value)) {
      lines.push_back("pack " + ready->pack);
    } else if (const auto* progress = std::get_if<ArchiveEvent::Progress>(&event.value)) {
      lines.push_back(fmt::format("progress {}", progress->fraction));
    } else if (const auto* caveat = std::get_if<ArchiveEvent::Caveat>(&event.value)) {
      lines.push_back("caveat " + caveat->text);
    } else {
      lines.push_back("entry " +
                      std::get<ArchiveEvent::Entry>(event.value).path.lexically_relative(base).string());
    }
  }
  return lines;
}

class ArchiveTest : public FlowsTest {
 protected:
  // An archive made by the pack's own creator from files named in `files` (name, content).
  fs::path make_archive(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path source = root_ / ("source-" + name);
    std::vector<fs::path> inputs;
    for (const auto& [file, content] : files) {
      const fs::path path = source / file;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << content;
    }
    for (const auto& entry : fs::directory_iterator(source)) inputs.push_back(entry.path());
    auto made = create_archive(inputs, work_ / name, {}, origin(), scheduler::new_cancel_flag(),
                               [](ArchiveEvent) {});
    EXPECT_TRUE(made) << made.error();
    return work_ / name;
  }

  ArchiveSink sink() {
    return [this](ArchiveEvent event) { events_(std::move(event)); };
  }

  // The folder the last recompression extracted into: the working folder of its creator.
  fs::path recompressed_entries() {
    const std::vector<std::string> log = engine_log();
    for (auto line = log.rbegin(); line != log.rend(); ++line) {
      if (!line->starts_with("archive-create|")) continue;
      const std::size_t from = line->find('|', std::string_view("archive-create|").size()) + 1;
      return line->substr(from, line->find('|', from) - from);
    }
    return {};
  }

  EventLog<ArchiveEvent> events_;
  common::ConvertOptions options_;
  scheduler::CancelFlag cancel_ = scheduler::new_cancel_flag();
};

// Whichever kind the extractor is: one that hands the entries over for the program to move
// in, or one that writes them straight into the target, as the packs of others may.
TEST_F(ArchiveTest, ExtractReportsAndReturnsEveryFileBelowTheTargetInPathOrder) {
  struct Case {
    const char* extractor;
    const char* content;  // of a.txt, which steers the fake extractor
  } cases[] = {{"hands over", "1"}, {"writes into the target", "fake:into-target"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extractor);
    const fs::path archive = make_archive(fmt::format("pages{}.tar", n),
                                          {{"a.txt", c.content}, {"a/x.txt", "2"}, {"B.txt", "3"}});
    const fs::path dest = root_ / fmt::format("dest{}", n++) / "deeper";
    fs::create_directories(dest);
    std::ofstream(dest / "old.txt") << "was here before";

    EventLog<ArchiveEvent> events;
    auto files = extract_archive(archive, dest, options_, origin(), cancel_,
                                 [&](ArchiveEvent event) { events(std::move(event)); });
    ASSERT_TRUE(files) << files.error();
    EXPECT_THAT(*files, ElementsAre(dest / "B.txt", dest / "a" / "x.txt", dest / "a.txt",
                                    dest / "old.txt"));
    EXPECT_THAT(describe(events.events(), dest),
                ElementsAre("pack archives", "progress 0", "progress 1", "entry B.txt",
                            "entry a/x.txt", "entry a.txt", "entry old.txt"));
    // The work folder is gone; the extractor was asked for a hand-over into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 4);
    EXPECT_THAT(engine_log().back(), HasSubstr("MC_EXTRACT_HAND_OVER=1 "));
    EXPECT_THAT(engine_log().back(), HasSubstr(" MC_WORK_PARENT=" + (dest / ".vantorix-extract.").string()));
  }
}

// What the extractor says on standard error when it succeeds (what it left out) reaches the
// user after the entries, of an extraction and of a recompression alike.
TEST_F(ArchiveTest, TheExtractorsNoteOnSuccessIsPassedOn) {
  const fs::path archive = make_archive("links.tar", {{"a.txt", "fake:left-out"}});
  const std::string caveat =
      "caveat archive-extract: left out link escape -> /etc (it points outside the folder)\n"
      "archive-extract: 1 left out in all";
  auto files = extract_archive(archive, root_ / "dest", options_, origin(), cancel_, sink());
  ASSERT_TRUE(files) << files.error();
  EXPECT_THAT(describe(events_.events(), root_ / "dest"),
              ElementsAre("pack archives", "progress 0", "progress 1", "entry a.txt", caveat));

  EventLog<ArchiveEvent> recompressed;
  auto result = recompress_archive(archive, work_ / "out.tar", options_, origin(), cancel_,
                                   [&](ArchiveEvent event) { recompressed(std::move(event)); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(describe(recompressed.events(), recompressed_entries()),
              ElementsAre("pack archives", "progress 0", "progress 1", "entry a.txt", caveat,
                          "pack archives", "progress 0", "progress 1"));
}

// What the creator says on standard error when it succeeds (what it could not put into the
// archive) reaches the user after the creation's progress.
TEST_F(ArchiveTest, TheCreatorsNoteOnSuccessIsPassedOn) {
  const fs::path source = root_ / "noted";
  fs::create_directories(source);
  std::ofstream(source / "a.txt") << "fake:create-left-out";
  auto created = create_archive({source / "a.txt"}, work_ / "noted.tar", options_, origin(), cancel_, sink());
  ASSERT_TRUE(created) << created.error();
  EXPECT_THAT(describe(events_.events(), root_),
              ElementsAre("pack archives", "progress 0", "progress 1",
                          "caveat archive-create: left out the comment of the source"));
}

TEST_F(ArchiveTest, ThePasswordReachesTheExtractorOnlyThroughItsEnvironment) {
  const fs::path archive = make_archive("locked.tar", {{"secret.txt", "fake:locked"}});

  auto refused = extract_archive(archive, root_ / "no-password", options_, origin(), cancel_,
                                 sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "archive extract failed \u2014 the archive may be encrypted (wrong/no password), "
            "corrupt, or an unsupported format");

  options_.archive_password = "secret";
  auto opened = extract_archive(archive, root_ / "with-password", options_, origin(), cancel_,
                                sink());
  ASSERT_TRUE(opened) << opened.error();
  const auto log = engine_log();
  ASSERT_FALSE(log.empty());
  const std::string& last = log.back();  // program|arguments|folder|MC_ variables
  EXPECT_THAT(last, HasSubstr("archive-extract|" + archive.string()));
  EXPECT_THAT(last, HasSubstr("MC_ARCHIVE_PASSWORD=secret"));
  EXPECT_THAT(last.substr(0, last.find("MC_ARCHIVE_PASSWORD")),
              Not(HasSubstr("secret")));
}

TEST_F(ArchiveTest, ExtractFailuresKeepTheExtractorsWords) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"fails.tar", "fake:fail", "archive extract failed: fake archive-extract: cannot read fails.tar"},
      {"quiet.tar", "fake:quiet-fail",
       "archive extract failed \u2014 the archive may be encrypted (wrong/no password), corrupt, "
       "or an unsupported format"},
  };
  for (const auto& c : cases) {
    const fs::path archive = make_archive(c.name, {{"content.txt", c.content}});
    auto result = extract_archive(archive, root_ / "dest", options_, origin(), cancel_, sink());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// An extraction removes the work folders that extractions which no longer run left in its
// target (killed outright, or ended before a large tree could be removed), and nothing of one
// that still runs, whose lease is held; nor does it list that one's files as extracted. It
// takes for a leftover only a folder the program made there and that still is that folder: not
// one that merely has the name's shape (as a user or an archive may make one), not a copy of
// one the program made, not a folder of the user's renamed to the name an earlier extraction
// used, and not one that keeps a folder of the user's.
TEST_F(ArchiveTest, OnlyTheWorkFoldersOfExtractionsThatNoLongerRunAreRemoved) {
  const fs::path archive = make_archive("one.tar", {{"a.txt", "1"}});
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  // A work folder as an extraction leaves it: entries a folder down, closed to its owner.
  const auto work_folder = [&] {
    auto made = platform::MarkedFolder::make(dest, kExtractionWorkPrefix);
    EXPECT_TRUE(made) << made.error().text();
    fs::create_directories(made->path() / "entries" / "sub");
    std::ofstream(made->path() / "entries" / "sub" / "page.txt") << "a page";
    ::chmod((made->path() / "entries").c_str(), 0);
    return std::move(*made);
  };
  const auto name_of = [](const platform::MarkedFolder& folder) { return folder.path().filename().string(); };
  const platform::MarkedFolder at_work = work_folder();
  const std::string gone = name_of(work_folder());
  platform::MarkedFolder keeps_a_folder = work_folder();
  ASSERT_TRUE(keeps_a_folder.keep());
  const std::string copied = name_of(work_folder());
  fs::copy(dest / gone, dest / copied, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string renamed = name_of(work_folder());
  ASSERT_TRUE(platform::remove_tree(dest / renamed));
  fs::create_directories(dest / "important");
  std::ofstream(dest / "important" / "mine.txt") << "mine";
  fs::rename(dest / "important", dest / renamed);
  const std::string look_alike = ".vantorix-extract.4000001-0123456789ab";
  fs::create_directories(dest / look_alike);

  auto files = extract_archive(archive, dest, options_, origin(), cancel_, sink());
  ASSERT_TRUE(files) << files.error();
  EXPECT_THAT(*files, ElementsAre(dest / "a.txt"));
  std::vector<std::string> expected = {name_of(at_work), name_of(keeps_a_folder), copied, renamed, look_alike, "a.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(platform::testing::names_in(dest), expected);
  EXPECT_EQ(test_support::read_file(dest / renamed / "mine.txt"), "mine");
  for (const std::string& name : expected) ::chmod((dest / name / "entries").c_str(), 0700);
}

// An archive whose top level holds a name of the shape of an extraction's work folder is
// refused before anything lands, and says why: such a folder in the target would be left out
// of what is listed, and taken for a leftover.
TEST_F(ArchiveTest, ATopLevelEntryNamedLikeAWorkFolderIsRefused) {
  const fs::path archive = make_archive("planted.tar", {{"a.txt", "1"}, {".vantorix-extract.1-abcdef/keep.txt", "2"}});
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  std::ofstream(dest / "mine.txt") << "mine";
  auto files = extract_archive(archive, dest, options_, origin(), cancel_, sink());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(),
            "archive extract failed: cannot extract .vantorix-extract.1-abcdef: the name is kept for the work folders "
            "of extractions");
  EXPECT_EQ(platform::testing::names_in(dest), std::vector<std::string>{"mine.txt"});
}

// A folder of the user's that took the place of a file the archive replaces and that cannot
// be put back (no rename with flags is allowed any more) is kept in the work folder, which no
// later extraction takes for a leftover: it loses its mark or, where that cannot be removed,
// is renamed out of the work folders' names. Where neither can be done, the failure says that
// the next extraction would remove it, and never that it is kept.
TEST_F(ArchiveTest, AFolderOfTheUsersThatCannotBePutBackOutlivesTheExtraction) {
  struct Case {
    const char* what;
    testing::Refusal refusal;
    const char* kept_as;  // the work folder's name after the prefix, as it starts; none: not kept
  } cases[] = {
      {"its mark removed", {}, ""},
      {"its mark kept, renamed", {.removals = true}, "kept-"},
      {"neither", {.every_rename = true, .removals = true}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = make_archive(fmt::format("update{}.tar", n), {{"a.txt", "new"}});
    const fs::path dest = root_ / fmt::format("dest{}", n++);
    fs::create_directories(dest);
    std::ofstream(dest / "a.txt") << "old";
    bool refused = true;
    detail::set_entry_move_hook([&](detail::MoveStage stage, const std::string&) {
      if (stage == detail::MoveStage::Planned) {
        fs::remove(dest / "a.txt");
        fs::create_directories(dest / "a.txt");
        std::ofstream(dest / "a.txt" / "mine.txt") << "mine";
      }
      if (stage == detail::MoveStage::Exchanged) refused = testing::refuse_in_this_thread(c.refusal);
    });
    std::expected<std::vector<fs::path>, std::string> files;
    std::thread([&] { files = extract_archive(archive, dest, options_, origin(), cancel_, sink()); }).join();
    detail::set_entry_move_hook({});
    if (!refused) GTEST_SKIP() << "this system allows no seccomp filter";
    ASSERT_FALSE(files);
    std::vector<std::string> work = platform::testing::names_in(dest);
    std::erase_if(work, [](const std::string& name) { return !name.starts_with(kExtractionWorkPrefix); });
    ASSERT_EQ(work.size(), 1u);
    const fs::path folder = dest / work.front() / "entries" / "a.txt";
    EXPECT_EQ(test_support::read_file(folder / "mine.txt"), "mine");
    if (c.kept_as == nullptr) {
      EXPECT_THAT(files.error(), HasSubstr(fmt::format("that folder, with all it holds, is at {}, which could not be "
                                                       "kept from the next extraction into {}",
                                                       folder.string(), dest.string())));
      EXPECT_THAT(files.error(), Not(HasSubstr("is kept")));
      continue;
    }
    EXPECT_TRUE(work.front().starts_with(std::string(kExtractionWorkPrefix) + c.kept_as)) << work.front();
    EXPECT_THAT(files.error(), HasSubstr("that folder is kept, with all it holds, at " + folder.string()));
    auto again = extract_archive(make_archive("other.tar", {{"b.txt", "b"}}), dest, options_, origin(), cancel_, sink());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test_support::read_file(folder / "mine.txt"), "mine");
  }
}

// A cancel that comes while the extractor unpacks stops it at once: the target stays as it
// was, and the hidden folder it worked in is gone with all it unpacked.
TEST_F(ArchiveTest, ACancelWhileUnpackingLeavesTheTargetAsItWas) {
  constexpr int kEntries = 10;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kEntries; ++i) files.emplace_back(fmt::format("page{}.txt", i), "fake:slow-unpack");
  const fs::path archive = make_archive("slow.tar", files);
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  std::ofstream(dest / "mine.txt") << "kept";
  const auto names = [&](bool hidden) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dest, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".vantorix-extract.") == hidden) found.push_back(name);
    }
    return found;
  };
  std::atomic<bool> returned = false;
  std::thread canceller([&] {
    while (!returned) {
      const auto work = names(true);
      if (!work.empty() && fs::exists(dest / work.front() / "unpacking" / "page9.txt")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel_.set();
  });
  auto result = extract_archive(archive, dest, options_, origin(), cancel_, sink());
  returned = true;
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "archive extract canceled");
  EXPECT_EQ(names(false), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(names(true), std::vector<std::string>{});
}

TEST_F(ArchiveTest, ArjIsRefusedBeforeThePackIsPreparedButUnknownFormatsAreTried) {
  const fs::path arj = write("old.arj", std::string("\x60\xea\x29\x00\x1e\x07\x01\x00", 8) +
                                            std::string(64, '\0'));
  auto refused = extract_archive(arj, root_ / "dest", options_, origin(), cancel_, sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "ARJ archives are not supported \u2014 libarchive has no ARJ reader. Re-pack as ZIP "
            "or 7z and try again.");
  EXPECT_FALSE(fs::exists(packs_ / "archives"));
  EXPECT_TRUE(events_.events().empty());

  // Not recognised at all: handed to the extractor, whose failure is reported.
  const fs::path unknown = write("mystery", "no known signature");
  auto tried = extract_archive(unknown, root_ / "dest", options_, origin(), cancel_, sink());
  ASSERT_FALSE(tried);
  EXPECT_THAT(tried.error(), HasSubstr("archive extract failed: "));
  EXPECT_TRUE(fs::exists(packs_ / "archives"));
}

TEST_F(ArchiveTest, CreateRefusesNothingToPackAndRarOutputsBeforeInstalling) {
  const fs::path input = write("a.txt", "a");
  EXPECT_EQ(create_archive({}, work_ / "out.RAR", options_, origin(), cancel_, sink()).error(),
            "nothing to archive (no inputs given)");
  for (const char* name : {"out.rar", "OUT.RAR", "book.Cbr"}) {
    EXPECT_EQ(create_archive({input}, work_ / name, options_, origin(), cancel_, sink()).error(),
              "creating RAR archives is not supported \u2014 unRAR is extract-only (its license "
              "forbids building a RAR compressor). Use ZIP or 7z.")
        << name;
  }
  EXPECT_FALSE(fs::exists(packs_ / "archives"));
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(ArchiveTest, CreatePassesBareNamesFromTheirSharedFolderAndReturnsAnAbsolutePath) {
  const fs::path a = write("pages/a.txt", "a");
  const fs::path b = write("pages/b.txt", "b");
  const fs::path other = write("elsewhere/c.txt", "c");
  const fs::path previous = fs::current_path();
  fs::current_path(root_);

  fs::create_directories(root_ / "rel");
  auto shared = create_archive({a, b}, "rel/shared.zip", options_, origin(), cancel_, sink());
  auto mixed = create_archive({a, other}, root_ / "mixed.zip", options_, origin(), cancel_,
                              [](ArchiveEvent) {});
  fs::current_path(previous);

  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(*shared, root_ / "rel/shared.zip");
  ASSERT_TRUE(mixed) << mixed.error();
  const auto log = engine_log();
  ASSERT_EQ(log.size(), 2u);
  // program|arguments|working folder|MC_ variables
  EXPECT_THAT(log[0], HasSubstr(fmt::format("archive-create|{} a.txt b.txt|{}|",
                                            (root_ / "rel/shared.zip").string(),
                                            (work_ / "pages").string())));
  EXPECT_THAT(log[1], HasSubstr(fmt::format("archive-create|{} {} {}|{}|",
                                            (root_ / "mixed.zip").string(), a.string(),
                                            other.string(), root_.string())));
  EXPECT_THAT(describe(events_.events(), root_),
              ElementsAre("pack archives", "progress 0", "progress 1"));
}

TEST_F(ArchiveTest, CreateFailuresAndCancellationHaveTheirMessages) {
  auto failed = create_archive({work_ / "missing.txt"}, work_ / "out.zip", options_, origin(),
                               cancel_, sink());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("archive create failed: "));
  EXPECT_THAT(failed.error(), HasSubstr("missing.txt"));

  // A flag set beforehand still lets the pack be prepared and the tool start.
  cancel_.set();
  auto canceled =
      create_archive({write("a.txt", "a")}, work_ / "c.zip", options_, origin(), cancel_, sink());
  EXPECT_EQ(canceled.error(), "archive create canceled");
}

// What the creator leaves at the output must be a regular file, for a recompression too:
// a link there fails the flow and goes, and the file it pointed to stays as it was.
TEST_F(ArchiveTest, CreateAndRecompressRefuseALinkWhereTheArchiveGoes) {
  const fs::path linked = write("linked.txt", "fake:link-output");
  // Made by tar itself: the test pack's creator would leave a link for it too.
  const fs::path archive = linked.parent_path() / "holds-link.tar";
  ASSERT_EQ(std::system(fmt::format("tar -cf '{}' -C '{}' linked.txt", archive.string(),
                                    linked.parent_path().string()).c_str()),
            0);
  struct Case {
    std::string name;
    std::function<std::expected<fs::path, std::string>(const fs::path&)> run;
  };
  const Case cases[] = {
      {"create", [&](const fs::path& out) { return create_archive({linked}, out, options_, origin(), cancel_, sink()); }},
      {"recompress",
       [&](const fs::path& out) { return recompress_archive(archive, out, options_, origin(), cancel_, sink()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_ / (c.name + ".tar");
    auto made = c.run(out);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), fmt::format("archive create failed: {}: the engine's output is not a regular file",
                                        base::display_path(out)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
  }
  std::ifstream kept(linked);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "fake:link-output");
}

TEST_F(ArchiveTest, ThePackFailureOfTheOriginIsPassedOnUnmarked) {
  auto result = extract_archive(write("a.tar", "x"), root_ / "dest", options_,
                                origin_without("archives"), cancel_, sink());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), Not(HasSubstr("converter pack: ")));
  EXPECT_THAT(result.error(), HasSubstr("archives"));
}

TEST_F(ArchiveTest, RecompressRepacksTheTopLevelEntriesAndRemovesItsScratchFolder) {
  const fs::path archive = make_archive("in.tar", {{"b.txt", "b"}, {"a/x.txt", "x"}});
  auto result = recompress_archive(archive, work_ / "out.zip", options_, origin(), cancel_, sink());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, work_ / "out.zip");

  // A marked folder of the scratch folder ("mc-recompress-{pid}-{n}") held the entries in its
  // folder "entries"; both are gone.
  const fs::path scratch = recompressed_entries();
  EXPECT_EQ(scratch.filename(), "entries");
  EXPECT_TRUE(scratch.parent_path().filename().string().starts_with(
      fmt::format("mc-recompress-{}-", platform::current_process_id())));
  EXPECT_EQ(scratch.parent_path().parent_path(), paths::scratch_dir().value());
  EXPECT_FALSE(fs::exists(scratch.parent_path()));
  // The creator runs in the scratch folder and gets its top-level entries by bare name, and
  // the source by its path, for what the entries do not carry; the extractor was asked to
  // keep the entries' modes. A plain extraction or creation asks neither.
  const std::vector<std::string> log = engine_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_THAT(log.back(), HasSubstr(fmt::format("archive-create|{} a b.txt|{}|", result->string(),
                                                scratch.string())));
  EXPECT_THAT(log.back(), HasSubstr("MC_REPACK_SOURCE=" + archive.string() + " "));
  EXPECT_THAT(log[log.size() - 2], HasSubstr("archive-extract|"));
  EXPECT_THAT(log[log.size() - 2], HasSubstr(" MC_EXTRACT_MODES=keep "));
  for (const std::string& line : std::vector(log.begin(), log.end() - 2)) {
    EXPECT_THAT(line, Not(HasSubstr("MC_REPACK_SOURCE"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("MC_EXTRACT_MODES"))) << line;
  }

  // Progress goes from 0 to 1 twice: extraction, then creation.
  std::vector<std::string> seen = describe(events_.events(), scratch);
  EXPECT_THAT(seen, ElementsAre("pack archives", "progress 0", "progress 1", "entry a/x.txt",
                                "entry b.txt", "pack archives", "progress 0", "progress 1"));

  // And the new archive holds what the old one did.
  auto files = extract_archive(*result, root_ / "check", options_, origin(), cancel_,
                               [](ArchiveEvent) {});
  ASSERT_TRUE(files) << files.error();
  EXPECT_THAT(*files, ElementsAre(root_ / "check" / "a" / "x.txt", root_ / "check" / "b.txt"));
}

TEST_F(ArchiveTest, RecompressOfAnArchiveWithOnlyEmptyFoldersFails) {
  const fs::path source = root_ / "hollow";
  fs::create_directories(source / "empty" / "deeper");
  auto archive = create_archive({source / "empty"}, work_ / "hollow.tar", options_, origin(),
                                cancel_, [](ArchiveEvent) {});
  ASSERT_TRUE(archive) << archive.error();

  auto result =
      recompress_archive(*archive, work_ / "out.zip", options_, origin(), cancel_, sink());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the archive is empty; nothing to recompress");
  EXPECT_FALSE(fs::exists(work_ / "out.zip"));
  // No flow folder of the recompression is left in the scratch folder.
  for (const auto& entry : fs::directory_iterator(paths::scratch_dir().value())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("mc-recompress-")) << entry.path();
  }
}

TEST_F(ArchiveTest, ListingNamesEveryFileAndLinksAreNotEntered) {
  const fs::path top = root_ / "tree";
  fs::create_directories(top / "sub" / "empty");
  std::ofstream(top / "sub" / "f.txt") << "f";
  fs::create_directory_symlink(top / "sub", top / "link");
  std::vector<fs::path> files;
  ASSERT_TRUE(list_folder(top, {.recursive = true}, files));
  EXPECT_THAT(files, ElementsAre(top / "link", top / "sub" / "f.txt"));

  auto missing = list_folder(top / "nope", {.recursive = true}, files);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::StartsWith("reading " + (top / "nope").string() + ": "));
  EXPECT_EQ(files.size(), 2u);  // what was listed before stays
}

TEST_F(ArchiveTest, ComicPagesAreArchivedInOrderAndMovedAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat scratch_fs{}, shm_fs{};
  if (::stat(root_.c_str(), &scratch_fs) != 0 || ::stat(shm.c_str(), &shm_fs) != 0 ||
      scratch_fs.st_dev == shm_fs.st_dev) {
    GTEST_SKIP() << "no second file system to move the archive to";
  }
  const fs::path scratch = root_ / "comic-scratch";
  fs::create_directories(scratch / "pages");
  std::vector<fs::path> pages;
  for (const char* name : {"p2.jpg", "p10.jpg"}) {
    pages.push_back(scratch / "pages" / name);
    std::ofstream(pages.back()) << name;
  }
  const fs::path output =
      shm / fmt::format("vantorix-comic-{}.cbz", platform::current_process_id());
  const ArchiveSink to_events = sink();
  const ScaledArchiveSink scaled{to_events, 0.85f, 1.0f};

  auto zipped = zip_comic_pages(pages, output, scratch, origin(), cancel_, scaled);
  ASSERT_TRUE(zipped) << zipped.error();
  EXPECT_TRUE(fs::exists(output));
  EXPECT_FALSE(fs::exists(scratch / "comic.zip"));
  EXPECT_THAT(engine_log().back(), HasSubstr(" p2.jpg p10.jpg|"));
  EXPECT_THAT(describe(events_.events(), scratch),
              ElementsAre("pack archives", "progress 0.85", "progress 1"));
  fs::remove(output);
}

TEST_F(ArchiveTest, TheDocumentsPackIsAnnouncedEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto pack = ensure_flow_pack("documents", origin(), sink());
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(pack->dir, packs_ / "documents" / "1.0.0");
    EXPECT_TRUE(pack->lock.held());
  }
  EXPECT_THAT(describe(events_.events(), root_), ElementsAre("pack documents", "pack documents"));
}

}  // namespace
}  // namespace vantorix::orchestrator
