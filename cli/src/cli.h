// The `vantorix` program's own pieces: the parsed command line, the grammar, the print
// routines and one arm per sub-command. Each arm lives in a file of its own
// (catalogue_commands.cpp, convert_command.cpp, ...) and returns the exit status.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arg_parser.h"
#include "common/common.h"

namespace vantorix::cli {

inline constexpr std::string_view PROGRAM = "vantorix";
inline constexpr std::string_view VERSION = VANTORIX_VERSION;

using ExitStatus = std::uint8_t;
inline constexpr ExitStatus EXIT_OK = 0;
inline constexpr ExitStatus EXIT_FAILED = 1;
inline constexpr ExitStatus EXIT_USAGE = 2;

using Path = std::filesystem::path;
using common::CollisionPolicy;

// ---- argument records -----------------------------------------------------------------

// One record per sub-command. Its `kName` is the only place the sub-command's name is
// written: the grammar defines it under that name and the matches are read back into the
// record it names, so the grammar and the reading cannot disagree.

struct DetectArgs {
  static constexpr std::string_view kName = "detect";
  Path path;
  bool json = false;
};
struct RouteArgs {
  static constexpr std::string_view kName = "route";
  std::string source;
  std::string target;
};
struct InfoArgs {
  static constexpr std::string_view kName = "info";
  bool json = false;
};
struct RoutesArgs {
  static constexpr std::string_view kName = "routes";
  bool json = false;
};
struct TargetsArgs {
  static constexpr std::string_view kName = "targets";
  std::string source;
  bool json = false;
};
struct ConvertArgs {
  static constexpr std::string_view kName = "convert";
  Path input;
  std::optional<std::string> to;
  std::optional<std::string> preset;
  std::optional<Path> origin;
  std::optional<Path> out;
  CollisionPolicy collision = CollisionPolicy::Suffix;
  std::optional<std::string> lang;
  std::vector<std::string> enable_pack;
  bool json = false;
};
struct BatchArgs {
  static constexpr std::string_view kName = "batch";
  std::vector<std::string> inputs;  // texts: each may be a pattern
  std::optional<std::string> to;
  std::optional<std::string> preset;
  std::optional<Path> origin;
  std::optional<Path> out_dir;
  CollisionPolicy collision = CollisionPolicy::Suffix;
  std::optional<std::string> lang;
  std::vector<std::string> enable_pack;
  bool json = false;
};
struct PresetSaveArgs {
  static constexpr std::string_view kName = "save";
  std::string name;
  std::string to;
  std::optional<std::string> lang;
  std::vector<std::string> enable_pack;
};
struct PresetListArgs {
  static constexpr std::string_view kName = "list";
  bool json = false;
};
struct PresetDeleteArgs {
  static constexpr std::string_view kName = "delete";
  std::string name;
};
struct PresetCommand {
  static constexpr std::string_view kName = "preset";
  std::variant<PresetSaveArgs, PresetListArgs, PresetDeleteArgs> command;  // Save, List, Delete
};
struct WatchArgs {
  static constexpr std::string_view kName = "watch";
  Path folder;
  std::string preset;
  std::optional<Path> origin;
};
struct ExtractArgs {
  static constexpr std::string_view kName = "extract";
  Path input;
  Path out_dir;
  std::optional<std::string> password;
  std::optional<Path> origin;
};
struct CreateArgs {
  static constexpr std::string_view kName = "create";
  Path output;
  std::vector<Path> inputs;
  std::optional<Path> origin;
};
struct RecompressArgs {
  static constexpr std::string_view kName = "recompress";
  Path input;
  Path output;
  std::optional<std::string> password;
  std::optional<Path> origin;
};
struct BundleBuildArgs {
  static constexpr std::string_view kName = "build";
  std::optional<Path> origin;
  Path out;
};
struct BundleVerifyArgs {
  static constexpr std::string_view kName = "verify";
  Path dir;
};
struct BundleCommand {
  static constexpr std::string_view kName = "bundle";
  std::variant<BundleBuildArgs, BundleVerifyArgs> command;  // Build, Verify
};

// One alternative per sub-command, in the order of the grammar.
using CliCommand = std::variant<DetectArgs, RouteArgs, InfoArgs, RoutesArgs, TargetsArgs,
                                ConvertArgs, BatchArgs, PresetCommand, WatchArgs, ExtractArgs,
                                CreateArgs, RecompressArgs, BundleCommand>;

// The parsed command line.
struct Cli {
  std::optional<Path> db;  // the global --db
  CliCommand command;
};

// ---- grammar and parse ----------------------------------------------------------------

// The root definition with all 13 sub-commands; built fresh for each parse.
CommandDef build_cli_command();

// The text every --origin help shows, naming the default pack origin's host.
std::string origin_help();

// The `--collision` values, their command-line names in order and the default text.
PossibleValue collision_policy_possible_value(CollisionPolicy policy);
std::vector<std::string> collision_policy_value_names();
const std::string& init_collision_default();

// Turns the parser's matches into a `Cli`. A failure (which a parse that succeeded never
// gives) is a usage error reported against a freshly built definition.
std::expected<Cli, ParseError> read_cli_matches(Matches matches, std::string_view program);

// The JSON usage-error message: the report's first paragraph, trimmed, joined with
// blanks, without leading "error: " ("invalid arguments" when nothing is left).
std::string usage_error_message(std::string_view report);

// The program's whole run over `args` (args[0] is the program path); the exit status.
ExitStatus run_cli(const std::vector<std::string>& args);

// ---- printing -------------------------------------------------------------------------

// Each call writes its whole text with one write and nothing is buffered behind it.
// Standard output that cannot be written fails the run. The first failed write says so on
// standard error ("write error: standard output: ..."), nothing more goes to standard output,
// and exit_status_after_output turns success into 1. A reader that has gone (a closed pipe)
// is told nothing: from then on neither stream is written, and a running `batch` or `watch`
// ends the program (EndWhenReaderGone). Standard error that cannot be written is ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The program's exit status, given the one its command returned.
ExitStatus exit_status_after_output(ExitStatus status);

// While it lives, standard output's reader going away (at once if it went before) ends the
// program as SIGPIPE would end it, after the same clean-up as for Ctrl-C: engines stopped,
// unfinished outputs removed. `batch` and `watch` hold one while they run.
class EndWhenReaderGone {
 public:
  EndWhenReaderGone();
  ~EndWhenReaderGone();
  EndWhenReaderGone(const EndWhenReaderGone&) = delete;
  EndWhenReaderGone& operator=(const EndWhenReaderGone&) = delete;
};

template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
  write_stdout(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void print_err(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

// A path as typed, as text: bytes that are not UTF-8 show as U+FFFD, control characters
// escaped (base::display_path).
std::string display_path(const Path& path);

// A percentage without decimals, halves to even ("50", "100"), never "-0": how every
// progress line shows it.
std::string percent_text(double percent);

// ---- the arms -------------------------------------------------------------------------

ExitStatus run_detect(const DetectArgs& args);
ExitStatus run_route(const RouteArgs& args);
ExitStatus run_info(const InfoArgs& args);
ExitStatus run_routes(const RoutesArgs& args);
ExitStatus run_targets(const TargetsArgs& args);
ExitStatus run_convert(ConvertArgs args, const std::optional<Path>& db);
ExitStatus run_batch(BatchArgs args, const std::optional<Path>& db);
ExitStatus run_preset(PresetCommand command, const std::optional<Path>& db);
ExitStatus run_watch(WatchArgs args, const std::optional<Path>& db);
ExitStatus run_extract(ExtractArgs args);
ExitStatus run_create(CreateArgs args);
ExitStatus run_recompress(RecompressArgs args);
ExitStatus run_bundle(BundleCommand command);

}  // namespace vantorix::cli
