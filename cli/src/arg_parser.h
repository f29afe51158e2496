// A small command-line parser driven by a declarative grammar: commands with nested
// sub-commands, long options, flags, positionals, options global to every level, a `help`
// sub-command, help and version texts, and usage-error reports.
//
// The grammar is the single definition from which parsing, help and usage lines come.
// Values are raw bytes as the OS hands them over: a path may be any bytes (but not empty),
// a text must be valid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::cli {

enum class ValueType : std::uint8_t {
  Path,  // any bytes, never empty
  Text,  // valid UTF-8, may be empty
};

// One accepted value of an option with a closed set of values, with its help text.
struct PossibleValue {
  std::string name;
  std::string help;
};

struct ArgDef {
  std::string id;
  std::string long_name;   // without the dashes; empty for a positional
  std::string value_name;  // empty for a flag
  ValueType type = ValueType::Text;
  bool takes_value = true;  // false for a flag
  bool is_required = false;
  bool is_multiple = false;  // positional: one or more values; option: repeatable
  bool is_global = false;    // accepted on every command below the one that declares it
  std::optional<std::string> default_value;
  std::vector<PossibleValue> possible_values;
  std::string help;

  bool is_positional() const { return long_name.empty(); }

  static ArgDef positional(std::string id, std::string value_name, ValueType type,
                           std::string help);
  static ArgDef option(std::string id, std::string long_name, std::string value_name,
                       ValueType type, std::string help);
  static ArgDef flag(std::string id, std::string long_name, std::string help);

  ArgDef&& required() &&;
  ArgDef&& multiple() &&;
  ArgDef&& global() &&;
  ArgDef&& defaults_to(std::string value) &&;
  ArgDef&& values(std::vector<PossibleValue> possible) &&;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // offers -V/--version when set
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;  // a command with sub-commands requires one
  // Nothing at all after the command's name shows its help as a usage error.
  bool help_when_empty = false;
};

// The values found for one command level, and the chosen sub-command with its own.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;  // by argument id
  std::map<std::string, std::size_t> flags;                // by argument id: occurrences
  std::optional<std::pair<std::string, std::unique_ptr<Matches>>> subcommand;

  bool flag(std::string_view id) const;
  std::optional<std::string> one(std::string_view id) const;
  std::vector<std::string> many(std::string_view id) const;
  // Hands over the chosen sub-command's name and matches, leaving none here.
  std::optional<std::pair<std::string, std::unique_ptr<Matches>>> take_subcommand();
};

enum class ParseErrorKind : std::uint8_t {
  DisplayHelp,       // -h, --help, the help sub-command: standard output, status 0
  DisplayVersion,    // -V, --version: standard output, status 0
  HelpWhenEmpty,     // nothing after a command that needs more: help on standard error
  UnknownArgument,
  UnknownSubcommand,
  MissingValue,
  EmptyValue,
  InvalidValue,
  InvalidUtf8,
  UsedTwice,
  UnexpectedFlagValue,
  MissingRequired,
  MissingSubcommand,
};

// A refusal or a request for help/version; `report` is the complete text to show.
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::UnknownArgument;
  std::string report;

  // Help and version are requests, not failures.
  bool is_help_or_version() const {
    return kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion;
  }
  // 0 for help and version, else 2.
  int exit_status() const { return is_help_or_version() ? 0 : 2; }
};

// The program name shown in usage lines: the file name of `argv0` when it is valid text,
// else `fallback`.
std::string program_name(std::string_view argv0, std::string_view fallback);

// Matches `args` (args[0] is the program path) against `root`.
std::expected<Matches, ParseError> parse_args(const CommandDef& root,
                                              std::span<const std::string> args);

// The help text of the command reached by `path` (names below the root).
std::string render_help(const CommandDef& root, std::span<const std::string> path,
                        std::string_view program);

// A usage-error report for the command reached by `path`, built after parsing (for
// example when the matches cannot be read back). `message` may span several lines.
ParseError make_usage_error(const CommandDef& root, std::span<const std::string> path,
                            std::string_view program, ParseErrorKind kind,
                            std::string_view message);

}  // namespace vantorix::cli
