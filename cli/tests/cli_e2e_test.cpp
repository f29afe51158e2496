// Runs the built `vantorix` and checks what it writes where, and how it ends.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine-registry/engine_registry.h"
#include "platform/platform.h"
#include "test_support.h"
#include "scheduler/scheduler.h"

namespace {

namespace fs = std::filesystem;
namespace er = vantorix::engine_registry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = vantorix::test_support::RunOutcome;
using vantorix::test_support::lines_of;

// Gives each test its own directory under the system temp directory, named by process id and test
// name, with data and tmp inside. Any leftover from an earlier run is removed first.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("cli-e2e-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
    // Made canonical after creation, since canonical needs an existing path. This lets expected
    // outputs compare equal to the absolute paths the program prints.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program in dir_, with its app-data directory and TMPDIR pointing inside dir_.
  // Relative names resolve there, and no store or temp file leaves the test directory.
  Outcome run(std::vector<std::string> args, fs::path program = VANTORIX_PROGRAM) const {
    return vantorix::test_support::run_program(
        program, args, dir_,
        {{"VANTORIX_APP_DATA_DIR", (dir_ / "data").string()}, {"TMPDIR", (dir_ / "tmp").string()}});
  }

  // Written in binary mode so the bytes reach the file without newline translation.
  void write_file(const fs::path& name, std::string_view bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

// Used to label each failed expectation with the call that produced it.
std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

// ---- entry, usage errors, help and version ----------------------------------------------

TEST_F(Cli, NoArgumentShowsTheRootHelpAsAUsageError) {
  // With no arguments at all, the root help is printed as a refusal on standard error, not as a
  // request for help.
  Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Local-first file converter — CLI\n"));
  EXPECT_THAT(r.err, HasSubstr("Usage: vantorix [OPTIONS] <COMMAND>"));
  EXPECT_THAT(r.err, HasSubstr("\n  recompress  "));
}

TEST_F(Cli, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // Each call is refused by the parser. The cases include unknown options, an abbreviated
  // sub-command, case and syntax variants of --json that do not count as the raw "--json", empty
  // values, a --version after a sub-command, a missing positional, and --db with no sub-command.
  const std::vector<std::vector<std::string>> calls = {
      {"--bogus"},
      {"--db", "x.db"},
      {"conv", "a.png", "--to", "jpg"},
      {"route", "png", "jpg", "--bogus"},
      {"route", "png", "jpg", "--JSON"},
      {"route", "png", "jpg", "--json=1"},
      {"route", "png", "jpg", "-json"},
      {"detect", ""},
      {"detect", "a.png", "--version"},
      {"--db", "", "info"},
      {"convert", "a.png", "--collision", ""},
      {"create", "out.zip"},
      {"preset", "--db", "x.db"},
  };
  for (const auto& call : calls) {
    Outcome r = run(call);
    EXPECT_EQ(r.status, 2) << joined(call);
    EXPECT_EQ(r.out, "") << joined(call);
    EXPECT_THAT(r.err, StartsWith("error: ")) << joined(call);
    EXPECT_THAT(r.err, HasSubstr("Usage: vantorix")) << joined(call);
  }
}

TEST_F(Cli, NestedGroupsWithoutASubcommandShowTheirHelpAsAUsageError) {
  // A group given alone shows its own usage and its help entry, with status 2.
  for (std::string group : {"preset", "bundle"}) {
    Outcome r = run({group});
    EXPECT_EQ(r.status, 2) << group;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(fmt::format("Usage: vantorix {} [OPTIONS] <COMMAND>", group)));
    EXPECT_THAT(r.err, HasSubstr("\n  help "));
  }
}

// Collision values are matched case-sensitively, and the refusal lists the accepted names.
TEST_F(Cli, CollisionValueInWrongCaseListsTheThreeNames) {
  Outcome r = run({"convert", "a.png", "--to", "jpg", "--collision", "Overwrite"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("'Overwrite'"));
  EXPECT_THAT(r.err, HasSubstr("suffix, overwrite, skip"));
}

// Any raw "--json" turns a refusal into one JSON record on standard output with status 1 and
// nothing on standard error. The keys appear in the order code, error, ok, schema.
TEST_F(Cli, UsageErrorWithRawJsonArgumentIsOneJsonRecord) {
  struct Case {
    std::vector<std::string> call;
    std::string message;
  };
  const Case cases[] = {
      {{"route", "png", "jpg", "--json"}, "unexpected argument '--json'"},
      {{"convert", "a.png", "--bogus", "--json"}, "unexpected argument '--bogus'"},
      {{"--json", "convert", "a.png"}, "unexpected argument '--json'"},
      // After the end-of-options marker, and where an option expects its value.
      {{"detect", "--", "a.png", "--json"}, "unexpected argument '--json'"},
      {{"convert", "a.png", "--to", "--json"}, "the option '--to <TO>' needs a value"},
      // A first paragraph of several lines is joined with single blanks.
      {{"watch", "--", "--json"}, "missing required arguments: --preset <PRESET>"},
      {{"convert", "a.png", "--collision", "SKIP", "--json"},
       "invalid value 'SKIP' for '--collision <COLLISION>' (possible values: suffix, "
       "overwrite, skip)"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.call);
    EXPECT_EQ(r.status, 1) << joined(c.call);
    EXPECT_EQ(r.err, "") << joined(c.call);
    EXPECT_EQ(r.out,
              fmt::format(R"({{"code":"bad-usage","error":"{}","ok":false,"schema":1}})", c.message) +
                  "\n")
        << joined(c.call);
  }
}

// Help and version win over --json, giving status 0 and plain text on standard output.
TEST_F(Cli, HelpAndVersionGoToStandardOutputEvenWithJson) {
  struct Case {
    std::vector<std::string> call;
    std::string starts;
  };
  const Case cases[] = {
      {{"--version"}, "vantorix 1.0.4\n"},
      {{"-V", "--json"}, "vantorix 1.0.4\n"},
      {{"--help"}, "Local-first file converter — CLI\n"},
      {{"help"}, "Local-first file converter — CLI\n"},
      {{"help", "convert"}, "Convert a file (fetches + verifies the engine pack on first use)\n"},
      {{"convert", "--help", "--json"}, "Convert a file"},
      {{"route", "-h"}, "Show the engine plan"},
      {{"help", "preset", "save"}, "Save (or replace) a preset\n"},
      {{"preset", "help"}, "Manage saved presets"},
      {{"preset", "help", "delete"}, "Delete a preset by name\n"},
      {{"bundle", "help", "verify"}, "Verify an extracted bundle"},
      {{"bundle", "build", "--help"}, "Assemble an offline bundle"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.call);
    EXPECT_EQ(r.status, 0) << joined(c.call);
    EXPECT_EQ(r.err, "") << joined(c.call);
    EXPECT_THAT(r.out, StartsWith(c.starts)) << joined(c.call);
  }
  EXPECT_EQ(run({"-V"}).out, "vantorix 1.0.4\n");
}

// The usage line names the program as it was started, here a symlink, while the version line keeps
// the fixed name.
TEST_F(Cli, UsageLinesNameTheProgramAsStartedButTheVersionDoesNot) {
  fs::create_symlink(VANTORIX_PROGRAM, dir_ / "vtx.exe");
  Outcome help = run({"detect", "--help"}, dir_ / "vtx.exe");
  EXPECT_THAT(help.out, HasSubstr("Usage: vtx.exe detect [OPTIONS] <PATH>\n"));
  EXPECT_EQ(run({"--version"}, dir_ / "vtx.exe").out, "vantorix 1.0.4\n");
}

// --db is accepted before the sub-command, after it, and in = form, and the output matches the
// plain run. For commands that never reach the store, the named file is never created.
TEST_F(Cli, GlobalDbIsAcceptedAtEveryLevelAndChangesNothingHere) {
  const std::string plain = run({"targets", "png"}).out;
  const std::vector<std::vector<std::string>> calls = {
      {"--db", "store.db", "targets", "png"},
      {"targets", "--db", "store.db", "png"},
      {"targets", "png", "--db=store.db"},
  };
  for (const auto& call : calls) {
    Outcome r = run(call);
    EXPECT_EQ(r.status, 0) << joined(call) << r.err;
    EXPECT_EQ(r.out, plain) << joined(call);
  }
  for (std::string command : {"info", "routes"}) {
    EXPECT_EQ(run({command, "--db", "store.db"}).status, 0);
  }
  write_file("a.png", "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(run({"--db", "store.db", "detect", "a.png"}).status, 0);
  EXPECT_EQ(run({"route", "png", "--db", "store.db", "webp"}).status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "store.db"));
}

// ---- detect -----------------------------------------------------------------------------

TEST_F(Cli, DetectPrintsFormatMimeFamilyAndMethod) {
  write_file("photo.bin", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
  // The human line is tab-separated: format, MIME type, category and detection method. The JSON
  // form below lists the same facts with the absolute input path.
  Outcome human = run({"detect", "photo.bin"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "png\timage/png\tImage\tMagic\n");
  EXPECT_EQ(human.err, "");

  Outcome json = run({"detect", "photo.bin", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            fmt::format(R"({{"category":"image","confidence":"magic","format":"png","input":"{}","mime":"image/png","ok":true,"schema":1}})",
                        (dir_ / "photo.bin").string()) +
                "\n");

  write_file("notes.txt", "plain words");
  // Text without recognised content is reported as found by its extension.
  EXPECT_THAT(run({"detect", "notes.txt"}).out, HasSubstr("\tExtension\n"));
  EXPECT_THAT(run({"detect", "notes.txt", "--json"}).out, HasSubstr(R"("confidence":"extension")"));
}

// Each failure gives status 1 and a code. The human form writes only to standard error, and the
// JSON form writes only to standard output.
TEST_F(Cli, DetectFailuresCarryTheirCodes) {
  write_file("blob.qqq", "nothing to see");
  struct Case {
    std::string path;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"missing.png", "error reading missing.png: No such file or directory (os error 2)",
       "unreadable"},
      {"../gone/x.png", "error reading ../gone/x.png: No such file or directory (os error 2)",
       "unreadable"},
      {"blob.qqq", "unknown format: blob.qqq", "unknown-format"},
  };
  for (const auto& c : cases) {
    Outcome human = run({"detect", c.path});
    EXPECT_EQ(human.status, 1);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, c.message + "\n");

    Outcome json = run({"detect", c.path, "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    // dir_ is canonical; a path that does not exist keeps its "..".
    const fs::path input = dir_ / c.path;
    EXPECT_EQ(json.out,
              fmt::format(R"({{"code":"{}","error":"{}","input":"{}","ok":false,"schema":1}})",
                          c.code, c.message, input.string()) +
                  "\n");
  }
}

// A name byte that is not UTF-8 shows as U+FFFD in both the human message and the JSON input.
TEST_F(Cli, DetectShowsPathsThatAreNotTextWithReplacementCharacters) {
  Outcome human = run({"detect", "caf\xff.png"});
  EXPECT_EQ(human.err,
            "error reading caf\uFFFD.png: No such file or directory (os error 2)\n");
  Outcome json = run({"detect", "caf\xff.png", "--json"});
  EXPECT_THAT(json.out, HasSubstr(fmt::format("\"input\":\"{}/caf\uFFFD.png\"", dir_.string())));
}

// A name whose control characters would forge a line or drive the terminal is shown
// escaped in the message (human and JSON alike); the JSON "input" keeps the exact name.
TEST_F(Cli, DetectShowsControlCharactersInNamesEscaped) {
  const std::string hostile = "x\n[7] done\x1b[31m.qqq";
  write_file(hostile, "nothing to see");
  Outcome human = run({"detect", hostile});
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.err, "unknown format: x\\n[7] done\\x1b[31m.qqq\n");
  Outcome json = run({"detect", hostile, "--json"});
  EXPECT_THAT(json.out, HasSubstr("\"error\":\"unknown format: x\\\\n[7] done\\\\x1b[31m.qqq\""));
  EXPECT_THAT(json.out, HasSubstr(fmt::format("\"input\":\"{}/x\\n[7] done\\u001b[31m.qqq\"", dir_.string())));
}

// ---- route ------------------------------------------------------------------------------

TEST_F(Cli, RoutePrintsThePlanOfADirectPair) {
  // The plan line is tab-separated: the pair, then engine, class, fallback and whether the target
  // is smaller.
  Outcome r = run({"route", "png", "webp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "png → webp\tengine=Libvips\tclass=Light\tfallback=Some(ImageMagick)\tsmaller=false\n");
  EXPECT_EQ(r.err, "");

  // The caveat and runtime lines follow the plan line.
  er::EngineRegistry registry = er::build_registry();
  bool checked = false;
  // Takes the first route that has both a caveat and a runtime, and expects exactly three lines:
  // the plan, the caveat and the runtime. The test fails if no such route exists.
  for (const auto& route : registry.routes) {
    if (!route.caveat || !route.runtime) continue;
    Outcome both = run({std::string("route"), std::string(route.source), std::string(route.target)});
    auto lines = lines_of(both.out);
    ASSERT_EQ(lines.size(), 3u) << both.out;
    EXPECT_EQ(lines[1], fmt::format("⚠ caveat: {}", *route.caveat));
    EXPECT_EQ(lines[2], fmt::format("needs runtime: {} (fetched on first use)", *route.runtime));
    checked = true;
    break;
  }
  EXPECT_TRUE(checked) << "no route with a caveat and a runtime";
}

TEST_F(Cli, RouteOfAPairWithoutDirectRouteFails) {
  // Format names are case-sensitive, so "HEIC" is not wired, and an empty source fails the same
  // way.
  for (const auto& [source, target] : {std::pair<std::string, std::string>{"HEIC", "jpg"}, {"", "jpg"}}) {
    Outcome r = run({"route", source, target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("no route for {} → {} (not yet wired)\n", source, target));
  }
}

// A pair that only a chain converts is named as a chain, not as unwired: svg to pdf goes
// through png, and every chain's caveat is shown as a direct route's is.
TEST_F(Cli, RouteOfAPairThatAChainConvertsNamesTheChain) {
  er::EngineRegistry registry = er::build_registry();
  // Confirms that svg to pdf has no direct route, so any success must come from a chain.
  ASSERT_EQ(er::find_route(registry, "svg", "pdf"), nullptr);
  Outcome svg = run({"route", "svg", "pdf"});
  EXPECT_EQ(svg.status, 0);
  EXPECT_EQ(svg.err, "");
  EXPECT_THAT(svg.out, ::testing::StartsWith(
                           "svg → pdf\tchain via png: no single route; convert takes the two steps "
                           "svg → png → pdf\n"));
  EXPECT_THAT(svg.out, ::testing::Not(HasSubstr("no route")));

  // Uses the first chain that has a caveat, to show that a chain's caveat line is printed as a
  // direct route's would be.
  const auto with_caveat = std::find_if(registry.chains.begin(), registry.chains.end(),
                                        [](const er::ChainRoute& c) { return c.caveat.has_value(); });
  ASSERT_NE(with_caveat, registry.chains.end());
  Outcome r = run({"route", std::string(with_caveat->source), std::string(with_caveat->target)});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(fmt::format("\n⚠ caveat: {}\n", *with_caveat->caveat)));

  // The same pair is listed by targets and marked "chain" by routes.
  EXPECT_THAT(run({"targets", "svg"}).out, HasSubstr("pdf"));
  EXPECT_THAT(run({"routes"}).out, HasSubstr("\nsvg\tpdf\tchain\n"));
}

// ---- info -------------------------------------------------------------------------------

TEST_F(Cli, InfoReportsVersionConcurrencyAndWiredRoutes) {
  // The expected concurrency is read from the scheduler on this machine, so the line matches
  // wherever the test runs.
  auto [light, heavy] = vantorix::scheduler::default_concurrency();
  Outcome human = run({"info"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, fmt::format("vantorix 1.0.4\nconcurrency: light={} heavy={}\nwired routes: 1829\n",
                                   light, heavy));
  Outcome json = run({"info", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            fmt::format(R"({{"concurrency":{{"heavy":{},"light":{}}},"ok":true,"routes":1829,"schema":1,"version":"1.0.4"}})",
                        heavy, light) +
                "\n");
}

// ---- routes -----------------------------------------------------------------------------

TEST_F(Cli, RoutesListsEveryConversionSortedWithTheCountOnStandardError) {
  // The count goes to standard error so that standard output holds only the lines. The 2748
  // conversions less the 919 chains leave 1829 direct ones, the wired-routes count that info
  // reports.
  Outcome human = run({"routes"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.err, "2748 conversions\n");
  auto lines = lines_of(human.out);
  ASSERT_EQ(lines.size(), 2748u);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t chains = 0;
  for (const auto& line : lines) {
    auto first = line.find('\t');
    auto second = line.find('\t', first + 1);
    ASSERT_NE(second, std::string::npos) << line;
    std::string kind = line.substr(second + 1);
    ASSERT_TRUE(kind == "direct" || kind == "chain") << line;
    chains += kind == "chain";
    // Collects (source, target) pairs to check that the lines are sorted by source and then
    // target, and that no pair repeats.
    pairs.emplace_back(line.substr(0, first), line.substr(first + 1, second - first - 1));
  }
  EXPECT_EQ(chains, 919u);
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
  EXPECT_EQ(std::set(pairs.begin(), pairs.end()).size(), pairs.size());

  Outcome json = run({"routes", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  auto json_lines = lines_of(json.out);
  // The JSON form is an array written one entry per line: 2748 entries plus the brackets make 2750
  // lines. Every entry but the last ends with a comma, and its keys are source, target, chain in
  // that order.
  ASSERT_EQ(json_lines.size(), 2750u);
  EXPECT_EQ(json_lines.front(), "[");
  EXPECT_EQ(json_lines.back(), "]");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool chain = lines[i].ends_with("\tchain");
    std::string expected =
        fmt::format(R"(  {{"source":"{}","target":"{}","chain":{}}}{})", pairs[i].first,
                    pairs[i].second, chain, i + 1 < lines.size() ? "," : "");
    ASSERT_EQ(json_lines[i + 1], expected);
  }
}

// ---- targets ----------------------------------------------------------------------------

TEST_F(Cli, TargetsListsTargetsAndSmallerPicks) {
  Outcome human = run({"targets", "png"});
  EXPECT_EQ(human.status, 0);
  auto lines = lines_of(human.out);
  ASSERT_EQ(lines.size(), 2u) << human.out;
  EXPECT_THAT(lines[0], StartsWith("png → avif, bmp, "));
  EXPECT_THAT(lines[0], HasSubstr(", webp, "));
  // The smaller picks follow on their own line, in the same order as the JSON list.
  EXPECT_EQ(lines[1], "recommended (smaller): avif, jxl");

  Outcome json = run({"targets", "png", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(json.out, StartsWith(R"({"intents":[],"ok":true,"recommended":["avif","jxl"],"schema":1,"source":"png","targets":["avif","bmp",)"));

  // A source without smaller picks prints no "recommended" line and an empty JSON list.
  er::EngineRegistry registry = er::build_registry();
  bool checked = false;
  for (const auto& route : registry.routes) {
    // pdf is skipped because its intents add lines. The first other source with no smaller pick
    // must print only the targets line.
    if (route.source == "pdf" || !er::smaller_targets_from(registry, route.source).empty()) continue;
    std::string source(route.source);
    EXPECT_EQ(lines_of(run({"targets", source}).out).size(), 1u) << source;
    EXPECT_THAT(run({"targets", source, "--json"}).out,
                StartsWith(R"({"intents":[],"ok":true,"recommended":[],"schema":1,)"));
    checked = true;
    break;
  }
  EXPECT_TRUE(checked) << "every source has a smaller pick";
}

// Intent names are padded to a column of 20, the width of "OCR (searchable PDF)", so "rasterize"
// gets 12 blanks before the arrow, one more than the single blank that follows the column.
TEST_F(Cli, TargetsOfPdfListsIntentsInAColumnOfTwenty) {
  Outcome human = run({"targets", "pdf"});
  EXPECT_EQ(human.status, 0);
  auto lines = lines_of(human.out);
  auto intents = std::find(lines.begin(), lines.end(), "intents:");
  ASSERT_NE(intents, lines.end()) << human.out;
  EXPECT_NE(std::find(intents, lines.end(), "  OCR (searchable PDF) → searchable-pdf"), lines.end());
  EXPECT_NE(std::find(intents, lines.end(), "  rasterize            → png"), lines.end());

  Outcome json = run({"targets", "pdf", "--json"});
  EXPECT_THAT(json.out, HasSubstr(R"j({"intent":"OCR (searchable PDF)","target":"searchable-pdf"})j"));
  EXPECT_THAT(json.out, StartsWith(R"({"intents":[{"intent":)"));
}

TEST_F(Cli, TargetsOfAnUnknownSourceFailsWithNoRoute) {
  // Source names are case-sensitive: "PDF" has no conversions even though "pdf" does, and the
  // failure carries the no-route code.
  Outcome human = run({"targets", "PDF"});
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "no conversions wired from `PDF`\n");

  Outcome json = run({"targets", "PDF", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out,
            R"({"code":"no-route","error":"no conversions wired from `PDF`","ok":false,"schema":1})"
            "\n");
}

}  // namespace
