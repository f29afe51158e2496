/*
 * Exercises the parser through the program's real grammar, build_cli_command, and its reader,
 * read_cli_matches. The parse helper turns a token list into a Cli or the ParseError, covering
 * where global options land, how values and defaults are read back, the kind of each refusal,
 * usage_error_message and the rendered help. Every case builds a fresh grammar, so no state is
 * shared between tests.
 */
#include "arg_parser.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli.h"

namespace vantorix::cli {
namespace {

std::expected<Cli, ParseError> parse(std::vector<std::string> args) {
  // The parser skips args[0] as the program path, so each case lists only what follows it.
  args.insert(args.begin(), "/usr/bin/vantorix");
  CommandDef root = build_cli_command();
  auto matches = parse_args(root, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  return read_cli_matches(std::move(*matches), "vantorix");
}

TEST(ReadCliMatches, GlobalDbLandsInCliAtEveryLevel) {
  // --db is accepted before, between and after sub-command names, and with "=". Each form lands in
  // the same Cli field because a global option is stored in the level that declares it.
  const std::vector<std::vector<std::string>> calls = {
      {"--db", "a.db", "preset", "list"},
      {"preset", "--db", "a.db", "list"},
      {"preset", "list", "--db", "a.db"},
      {"preset", "list", "--db=a.db"},
      {"detect", "x.png", "--db", "a.db"},
  };
  for (const auto& call : calls) {
    auto cli = parse(call);
    ASSERT_TRUE(cli) << cli.error().report;
    EXPECT_EQ(cli->db, Path("a.db"));
  }
  auto without = parse({"info"});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->db);
}

TEST(ReadCliMatches, ConvertRecordTakesEveryValueAsTyped) {
  // --enable-pack is repeatable, and repeats are kept in order, duplicates included. An empty
  // --lang is accepted because a text value may be empty and "" does not look like an option.
  auto cli = parse({"convert", "in.heic", "--to", "jpg", "--enable-pack", "openh264", "--lang", "",
                    "--enable-pack=openh264", "--enable-pack", "vector-eps-ps", "--out",
                    "o/x", "--collision", "skip", "--json"});
  ASSERT_TRUE(cli) << cli.error().report;
  const auto& args = std::get<ConvertArgs>(cli->command);
  EXPECT_EQ(args.input, Path("in.heic"));
  EXPECT_EQ(args.to, "jpg");
  EXPECT_FALSE(args.preset);
  EXPECT_EQ(args.lang, std::optional<std::string>(""));  // empty, not absent
  EXPECT_EQ(args.enable_pack,
            (std::vector<std::string>{"openh264", "openh264", "vector-eps-ps"}));
  EXPECT_EQ(args.out, Path("o/x"));
  EXPECT_FALSE(args.origin);
  EXPECT_EQ(args.collision, CollisionPolicy::Skip);
  EXPECT_TRUE(args.json);
}

TEST(ReadCliMatches, CollisionDefaultsToSuffix) {
  const std::pair<std::vector<std::string>, CollisionPolicy> cases[] = {
      {{"convert", "a"}, CollisionPolicy::Suffix},
      {{"convert", "a", "--collision", "overwrite"}, CollisionPolicy::Overwrite},
      {{"batch", "a", "--collision=skip"}, CollisionPolicy::Skip},
      {{"batch", "a"}, CollisionPolicy::Suffix},
  };
  for (const auto& [call, policy] : cases) {
    auto cli = parse(call);
    ASSERT_TRUE(cli) << cli.error().report;
    // Reads collision only from the variants that have that field, so the defaulted suffix is
    // checked for both convert and batch.
    auto got = std::visit(
        [](const auto& args) -> std::optional<CollisionPolicy> {
          if constexpr (requires { args.collision; }) return args.collision;
          return std::nullopt;
        },
        cli->command);
    EXPECT_EQ(got, policy);
  }
}

TEST(ReadCliMatches, ListsKeepCommandLineOrderAndValuesAfterTheMarker) {
  // "--odd" after "--" is a positional, and the inputs keep command-line order.
  auto create = parse({"create", "out.zip", "b", "a", "--", "--odd"});
  ASSERT_TRUE(create) << create.error().report;
  const auto& c = std::get<CreateArgs>(create->command);
  EXPECT_EQ(c.output, Path("out.zip"));
  EXPECT_EQ(c.inputs, (std::vector<Path>{"b", "a", "--odd"}));

  auto batch = parse({"batch", "*.heic", "x.png", "--to", "jpg", "--out-dir", "out"});
  ASSERT_TRUE(batch) << batch.error().report;
  EXPECT_EQ(std::get<BatchArgs>(batch->command).inputs,
            (std::vector<std::string>{"*.heic", "x.png"}));

  // A value given with "=" may start with dashes; "-" alone is a value.
  auto to = parse({"convert", "-", "--to=--json"});
  ASSERT_TRUE(to) << to.error().report;
  EXPECT_EQ(std::get<ConvertArgs>(to->command).to, "--json");
  EXPECT_EQ(std::get<ConvertArgs>(to->command).input, Path("-"));

  // The empty password is kept as present but empty, not treated as absent.
  auto recompress = parse({"recompress", "in.rar", "--to", "out.zip", "--password", ""});
  ASSERT_TRUE(recompress) << recompress.error().report;
  const auto& r = std::get<RecompressArgs>(recompress->command);
  EXPECT_EQ(r.output, Path("out.zip"));
  EXPECT_EQ(r.password, std::optional<std::string>(""));
}

TEST(ReadCliMatches, NestedCommandsPickTheirVariant) {
  auto save = parse({"preset", "save", "web", "--to", "webp", "--lang", "eng+deu"});
  ASSERT_TRUE(save) << save.error().report;
  const auto& s = std::get<PresetSaveArgs>(std::get<PresetCommand>(save->command).command);
  EXPECT_EQ(s.name, "web");
  EXPECT_EQ(s.to, "webp");
  EXPECT_EQ(s.lang, "eng+deu");

  auto build = parse({"bundle", "build", "--out", "b"});
  ASSERT_TRUE(build) << build.error().report;
  const auto& b = std::get<BundleBuildArgs>(std::get<BundleCommand>(build->command).command);
  EXPECT_EQ(b.out, Path("b"));
  EXPECT_FALSE(b.origin);

  auto verify = parse({"bundle", "verify", "dir"});
  ASSERT_TRUE(verify) << verify.error().report;
  EXPECT_EQ(std::get<BundleVerifyArgs>(std::get<BundleCommand>(verify->command).command).dir,
            Path("dir"));
}

TEST(CliParseArgs, RefusalsAndTheirKinds) {
  struct Case {
    std::vector<std::string> call;
    ParseErrorKind kind;
  };
  // Some expectations follow from the parser's rules. Nothing after a command with sub-commands
  // asks for help, while "--db x" gives a missing sub-command because tokens follow the name.
  // Names need an exact, case-sensitive match. "-j" fails because only -h and -V are short forms.
  // "--to --json" lacks a value because the next token looks like an option. In "convert --help
  // --json", help wins because parsing stops at the first request.
  const Case cases[] = {
      {{}, ParseErrorKind::HelpWhenEmpty},
      {{"preset"}, ParseErrorKind::HelpWhenEmpty},
      {{"bundle"}, ParseErrorKind::HelpWhenEmpty},
      {{"--db", "x"}, ParseErrorKind::MissingSubcommand},
      {{"preset", "--db", "x"}, ParseErrorKind::MissingSubcommand},
      {{"conv", "a"}, ParseErrorKind::UnknownSubcommand},
      {{"Detect", "a"}, ParseErrorKind::UnknownSubcommand},
      {{"detect"}, ParseErrorKind::MissingRequired},
      {{"detect", ""}, ParseErrorKind::EmptyValue},
      {{"--db", "", "info"}, ParseErrorKind::EmptyValue},
      {{"detect", "a", "b"}, ParseErrorKind::UnknownArgument},
      {{"route", "png", "jpg", "--json"}, ParseErrorKind::UnknownArgument},
      {{"detect", "a", "-j"}, ParseErrorKind::UnknownArgument},
      {{"detect", "a", "--json=1"}, ParseErrorKind::UnexpectedFlagValue},
      {{"detect", "a", "--json", "--json"}, ParseErrorKind::UsedTwice},
      {{"convert", "a", "--to", "x", "--to", "y"}, ParseErrorKind::UsedTwice},
      {{"convert", "a", "--to"}, ParseErrorKind::MissingValue},
      {{"convert", "a", "--to", "--json"}, ParseErrorKind::MissingValue},
      {{"convert", "a", "--collision", "Skip"}, ParseErrorKind::InvalidValue},
      {{"convert", "a", "--collision", " skip"}, ParseErrorKind::InvalidValue},
      {{"convert", "a", "--collision", ""}, ParseErrorKind::InvalidValue},
      {{"convert", "a", "--to", "\xff"}, ParseErrorKind::InvalidUtf8},
      {{"extract", "a.zip"}, ParseErrorKind::MissingRequired},
      {{"create", "out.zip"}, ParseErrorKind::MissingRequired},
      {{"detect", "a", "--version"}, ParseErrorKind::UnknownArgument},
      {{"help", "nope"}, ParseErrorKind::UnknownSubcommand},
      {{"--version"}, ParseErrorKind::DisplayVersion},
      {{"-V"}, ParseErrorKind::DisplayVersion},
      {{"help"}, ParseErrorKind::DisplayHelp},
      {{"help", "preset", "save"}, ParseErrorKind::DisplayHelp},
      {{"preset", "help", "list"}, ParseErrorKind::DisplayHelp},
      {{"bundle", "verify", "-h"}, ParseErrorKind::DisplayHelp},
      {{"help", "--help"}, ParseErrorKind::DisplayHelp},
      {{"help", "--json"}, ParseErrorKind::UnknownArgument},
      {{"convert", "--help", "--json"}, ParseErrorKind::DisplayHelp},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.call);
    ASSERT_FALSE(cli) << fmt::format("{}", fmt::join(c.call, " "));
    EXPECT_EQ(cli.error().kind, c.kind)
        << fmt::format("{}", fmt::join(c.call, " ")) << "\n" << cli.error().report;
  }
}

TEST(CliParseArgs, NonUtf8PathValuesAreAccepted) {
  // A path value is accepted even when it is not valid UTF-8, since only text values are checked.
  auto cli = parse({"detect", "caf\xe9.png"});
  ASSERT_TRUE(cli) << cli.error().report;
  EXPECT_EQ(std::get<DetectArgs>(cli->command).path, Path("caf\xe9.png"));
}

TEST(CliParseArgs, InvalidCollisionReportListsTheNamesInOrder) {
  auto cli = parse({"convert", "a", "--collision", "SUFFIX"});
  ASSERT_FALSE(cli);
  // The refusal lists the possible values in declaration order, which matches
  // collision_policy_value_names.
  EXPECT_NE(cli.error().report.find("suffix, overwrite, skip"), std::string::npos)
      << cli.error().report;
  EXPECT_EQ(collision_policy_value_names(),
            (std::vector<std::string>{"suffix", "overwrite", "skip"}));
}

TEST(UsageErrorMessage, FirstParagraphTrimmedAndJoined) {
  struct Case {
    std::string_view report;
    std::string_view message;
  };
  // The expected results show the function's rules: the first paragraph's lines are joined with
  // single spaces, and one leading "error: " is removed after trimming. An empty first paragraph
  // gives "invalid arguments", and a capitalised "Error:" is kept.
  const Case cases[] = {
      {"error: unexpected argument '--x'\n\nUsage: vantorix\n", "unexpected argument '--x'"},
      {"error: missing:\n  <INPUT>\r\n  --to <TO>\n\nUsage: x\n", "missing: <INPUT> --to <TO>"},
      {"error: error: twice\n", "twice"},
      {"  error: padded\n", "padded"},
      {"\xC2\xA0 error: nbsp\xE2\x80\x83\n\nmore", "nbsp"},
      {"error: \n\nUsage", "error:"},  // trimmed first, so no "error: " is left to remove
      {"\nerror: after a blank line", "invalid arguments"},
      {"", "invalid arguments"},
      {"no prefix here\nsecond line", "no prefix here second line"},
      {"Error: capital stays", "Error: capital stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error_message(c.report), c.message) << c.report;
}

TEST(CliHelp, ShowsEveryCommandAndTheCollisionValues) {
  CommandDef root = build_cli_command();
  std::string help = render_help(root, {}, "vantorix");
  std::size_t last = 0;
  // Each search starts from the previous match, so the commands must appear in this order.
  for (const char* name : {"detect", "route", "info", "routes", "targets", "convert", "batch",
                           "preset", "watch", "extract", "create", "recompress", "bundle"}) {
    auto at = help.find(fmt::format("\n  {} ", name), last);
    ASSERT_NE(at, std::string::npos) << name << "\n" << help;
    last = at;
  }
  const std::vector<std::string> path{"convert"};
  std::string convert = render_help(root, path, "vantorix");
  EXPECT_NE(convert.find("[default: suffix]"), std::string::npos) << convert;
  EXPECT_NE(convert.find("Replace any existing file at the destination"), std::string::npos);
  // convert's help lists the global --db declared at the root. --version is absent because convert
  // has no version of its own.
  EXPECT_NE(convert.find("--db <DB>"), std::string::npos);
  EXPECT_EQ(convert.find("--version"), std::string::npos);
}

}  // namespace
}  // namespace vantorix::cli
