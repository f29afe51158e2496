/*
 * Matches command-line tokens against a CommandDef tree and renders help, version and usage-error
 * texts from that same tree. Parse walks the tokens once, left to right, and keeps three parallel
 * stacks. chain_ holds the command definitions entered so far, levels_ holds the Matches each
 * level fills (owned by the tree under root_matches_), and path_ holds the names below the root.
 * Entering a sub-command pushes onto all three. Help, version and every refusal leave as a
 * ParseError carrying the complete text. After the loop, finish checks required arguments and
 * applies defaults at every level. render_help and make_usage_error rebuild a chain from a path
 * for use after parsing.
 */
#include "arg_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/base.h"

namespace vantorix::cli {

// ---- definitions --------------------------------------------------------------------

ArgDef ArgDef::positional(std::string id, std::string value_name, ValueType type,
                          std::string help) {
  ArgDef def;
  def.id = std::move(id);
  def.value_name = std::move(value_name);
  def.type = type;
  def.help = std::move(help);
  return def;
}

ArgDef ArgDef::option(std::string id, std::string long_name, std::string value_name,
                      ValueType type, std::string help) {
  ArgDef def;
  def.id = std::move(id);
  def.long_name = std::move(long_name);
  def.value_name = std::move(value_name);
  def.type = type;
  def.help = std::move(help);
  return def;
}

ArgDef ArgDef::flag(std::string id, std::string long_name, std::string help) {
  ArgDef def;
  def.id = std::move(id);
  def.long_name = std::move(long_name);
  def.takes_value = false;
  def.help = std::move(help);
  return def;
}

// These modifiers are rvalue-qualified, so they chain only on a temporary, as in
// ArgDef::option(...).required(). Each sets one field and moves the definition on.
ArgDef&& ArgDef::required() && {
  is_required = true;
  return std::move(*this);
}
ArgDef&& ArgDef::multiple() && {
  is_multiple = true;
  return std::move(*this);
}
ArgDef&& ArgDef::global() && {
  is_global = true;
  return std::move(*this);
}
ArgDef&& ArgDef::defaults_to(std::string value) && {
  default_value = std::move(value);
  return std::move(*this);
}
ArgDef&& ArgDef::values(std::vector<PossibleValue> possible) && {
  possible_values = std::move(possible);
  return std::move(*this);
}

// ---- matches ------------------------------------------------------------------------

bool Matches::flag(std::string_view id) const {
  // An id that was never seen, or one with a count of zero, reads as false.
  auto it = flags.find(std::string(id));
  return it != flags.end() && it->second > 0;
}

// Returns the first value only. An absent id or an empty list gives nullopt, while a value that is
// an empty string is returned as that string.
std::optional<std::string> Matches::one(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::many(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end()) return {};
  return it->second;
}

// The exchange leaves subcommand empty, so a second call returns nullopt.
std::optional<std::pair<std::string, std::unique_ptr<Matches>>> Matches::take_subcommand() {
  return std::exchange(subcommand, std::nullopt);
}

// ---- shared pieces ------------------------------------------------------------------

namespace {

constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given sub-command(s)";

// Built once and shared. Its positional is repeatable and not required, so a bare `help` is
// accepted.
const CommandDef& help_command() {
  static const CommandDef def = [] {
    CommandDef help;
    help.name = std::string(HELP_COMMAND);
    help.about = std::string(HELP_ABOUT);
    help.args.push_back(ArgDef::positional("command", "COMMAND", ValueType::Text,
                                           "The sub-command whose help to print")
                            .multiple());
    return help;
  }();
  return def;
}

const CommandDef* find_subcommand(const CommandDef& parent, std::string_view name) {
  for (const auto& sub : parent.subcommands) {
    if (sub.name == name) return &sub;
  }
  // The help entry is offered only on commands that have sub-commands. A declared sub-command with
  // the same name would be found first by the loop above.
  if (!parent.subcommands.empty() && name == HELP_COMMAND) return &help_command();
  return nullptr;
}

// The commands from the root down to the one that `path` names; a name that is not found
// ends the walk early.
std::vector<const CommandDef*> command_chain(const CommandDef& root,
                                             std::span<const std::string> path) {
  // The chain starts with the root, so chain.size() - 1 is the number of path names that matched.
  // render_help and make_usage_error cut the path to that length.
  std::vector<const CommandDef*> chain{&root};
  for (const auto& name : path) {
    const CommandDef* sub = find_subcommand(*chain.back(), name);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return chain;
}

std::string lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

// "--to <TO>", "--json", "<INPUT>", "<INPUTS>...".
std::string arg_display(const ArgDef& def) {
  // For example, a required repeatable positional named INPUTS shows as "<INPUTS>...", and an
  // optional one as "[INPUTS]...".
  if (def.is_positional()) {
    std::string_view more = def.is_multiple ? "..." : "";
    if (def.is_required) return fmt::format("<{}>{}", def.value_name, more);
    return fmt::format("[{}]{}", def.value_name, more);
  }
  if (!def.takes_value) return fmt::format("--{}", def.long_name);
  return fmt::format("--{} <{}>", def.long_name, def.value_name);
}

std::string command_path_text(std::string_view program, std::span<const std::string> path) {
  std::string text(program);
  for (const auto& name : path) {
    text += ' ';
    text += name;
  }
  return text;
}

// Lists required options first and then every positional in declaration order. For example,
// program "vantorix" with path {"bundle", "verify"} starts with "vantorix bundle verify
// [OPTIONS]".
std::string usage_line(const CommandDef& cmd, std::string_view program,
                       std::span<const std::string> path) {
  std::string line = command_path_text(program, path);
  line += " [OPTIONS]";
  for (const auto& def : cmd.args) {
    if (!def.is_positional() && def.is_required) line += fmt::format(" {}", arg_display(def));
  }
  for (const auto& def : cmd.args) {
    if (!def.is_positional()) continue;
    line += fmt::format(" {}", arg_display(def));
  }
  if (!cmd.subcommands.empty()) line += " <COMMAND>";
  return line;
}

struct Row {
  std::string left;
  std::vector<std::string> right;  // first line beside `left`, the rest below it
};

// Pads each first right-hand line to the longest left text plus two spaces, and puts each further
// line on its own line indented by that same width. For lefts "  a" and "  bbb" the width is 5, so
// "  a" gets 4 spaces, "  bbb" gets 2, and continuation lines get 7. A row with no right-hand
// lines prints its left text alone.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  out += fmt::format("\n{}:\n", heading);
  for (const auto& row : rows) {
    std::string line = row.left;
    for (std::size_t i = 0; i < row.right.size(); ++i) {
      if (i == 0) {
        line += std::string(width - row.left.size() + 2, ' ');
      } else {
        out += line + "\n";
        line = std::string(width + 2, ' ');
      }
      line += row.right[i];
    }
    out += line + "\n";
  }
}

Row option_row(const ArgDef& def) {
  Row row;
  // Six spaces make options without a short form line up with the name after "  -h, ", which is
  // six characters long.
  row.left = "      " + arg_display(def);
  std::string help = def.help;
  if (def.default_value) help += fmt::format(" [default: {}]", *def.default_value);
  row.right.push_back(help);
  if (!def.possible_values.empty()) {
    std::size_t width = 0;
    // Pads each value name to the longest one plus one space. With "suffix" and "skip" the width
    // is 6, so "skip:" is followed by 3 spaces.
    for (const auto& value : def.possible_values) width = std::max(width, value.name.size());
    row.right.push_back("Possible values:");
    for (const auto& value : def.possible_values) {
      row.right.push_back(fmt::format("- {}:{}{}", value.name,
                                      std::string(width - value.name.size() + 1, ' '),
                                      value.help));
    }
  }
  return row;
}

// Builds the text in this order: the about text, the usage line, then Commands (the sub-commands
// plus help), Arguments (the positionals) and Options. Options covers the command's own options,
// the globals declared above it, then help and version.
std::string help_text(const std::vector<const CommandDef*>& chain, std::string_view program,
                      std::span<const std::string> path) {
  const CommandDef& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(cmd, program, path) + "\n";

  std::vector<Row> commands;
  for (const auto& sub : cmd.subcommands) commands.push_back({"  " + sub.name, {sub.about}});
  if (!cmd.subcommands.empty()) {
    commands.push_back({"  " + std::string(HELP_COMMAND), {std::string(HELP_ABOUT)}});
  }
  append_rows(out, "Commands", commands);

  std::vector<Row> arguments;
  for (const auto& def : cmd.args) {
    if (def.is_positional()) {
      arguments.push_back({"  " + arg_display(def), {def.help}});
    }
  }
  append_rows(out, "Arguments", arguments);

  std::vector<Row> options;
  for (const auto& def : cmd.args) {
    if (!def.is_positional()) options.push_back(option_row(def));
  }
  // The help sub-command takes only names: the options of the commands above it do not apply.
  std::size_t global_levels = &cmd == &help_command() ? 0 : chain.size() - 1;
  for (std::size_t level = 0; level < global_levels; ++level) {
    for (const auto& def : chain[level]->args) {
      if (def.is_global) options.push_back(option_row(def));
    }
  }
  options.push_back({"  -h, --help", {"Print help"}});
  // -V appears only on a command that has a version of its own, so sub-commands without one never
  // list it.
  if (cmd.version) options.push_back({"  -V, --version", {"Print version"}});
  append_rows(out, "Options", options);
  return out;
}

// The message is the report's first paragraph; a tip, when there is one, follows it as a
// paragraph of its own.
std::string error_report(const std::vector<const CommandDef*>& chain, std::string_view program,
                         std::span<const std::string> path, std::string_view message,
                         std::string_view tip = {}) {
  // The closing hint names the command's path, as in "Run 'vantorix convert --help' ...".
  return fmt::format("error: {}\n\n{}Usage: {}\n\nRun '{} --help' for more information.\n",
                     message, tip.empty() ? std::string() : fmt::format("tip: {}\n\n", tip),
                     usage_line(*chain.back(), program, path), command_path_text(program, path));
}

// Always ends with help, matching what find_subcommand accepts.
std::string subcommand_list(const CommandDef& cmd) {
  std::string names;
  for (const auto& sub : cmd.subcommands) names += sub.name + ", ";
  return names + std::string(HELP_COMMAND);
}

// ---- the parse ----------------------------------------------------------------------

class Parse {
 public:
  // When args is empty the program name falls back to the root's name.
  Parse(const CommandDef& root, std::span<const std::string> args)
      : args_(args),
        program_(program_name(args.empty() ? std::string_view{} : args.front(), root.name)) {
    chain_.push_back(&root);
    levels_.push_back(&root_matches_);
  }

  std::expected<Matches, ParseError> run() {
    // Starts at 1 because args[0] is the program path.
    std::size_t i = 1;
    bool only_values = false;  // after "--"
    // Index of the first token after the last sub-command name. finish uses it to tell whether
    // anything followed that name.
    std::size_t level_start = 1;
    while (i < args_.size()) {
      const std::string& token = args_[i];
      const CommandDef& cmd = *chain_.back();
      // After "--" every token, even one starting with dashes or matching a sub-command name, is
      // taken as a positional value.
      if (!only_values && token == "--") {
        only_values = true;
        ++i;
        continue;
      }
      if (!only_values && token.starts_with("--")) {
        if (auto failed = long_option(i)) return std::unexpected(std::move(*failed));
        continue;
      }
      // A lone "-" fails the size check and is treated as a value. Only -h and -V are short forms,
      // and -h is tested first; any other single-dash token is refused.
      if (!only_values && token.size() > 1 && token.front() == '-') {
        if (token == "-h") return std::unexpected(display_help());
        if (token == "-V" && cmd.version) return std::unexpected(display_version());
        return std::unexpected(error(ParseErrorKind::UnknownArgument,
                                     fmt::format("unexpected argument '{}'", lossy(token))));
      }
      // On a command with sub-commands, each non-option token must be a sub-command name, so such
      // a command takes no positionals before it.
      if (!cmd.subcommands.empty() && !only_values) {
        if (token == HELP_COMMAND) return std::unexpected(help_subcommand(i + 1));
        const CommandDef* sub = find_subcommand(cmd, token);
        if (sub == nullptr) {
          return std::unexpected(error(ParseErrorKind::UnknownSubcommand,
                                       fmt::format("unknown sub-command '{}'\n  (sub-commands: {})",
                                                   lossy(token), subcommand_list(cmd))));
        }
        // The new Matches is owned by the parent's subcommand slot. The raw pointer kept in
        // levels_ stays valid because the object behind a unique_ptr does not move.
        auto sub_matches = std::make_unique<Matches>();
        Matches* next = sub_matches.get();
        levels_.back()->subcommand.emplace(sub->name, std::move(sub_matches));
        chain_.push_back(sub);
        levels_.push_back(next);
        path_.push_back(sub->name);
        // Positional counting restarts for the new command.
        positional_ = 0;
        ++i;
        level_start = i;
        continue;
      }
      if (auto failed = positional(token)) return std::unexpected(std::move(*failed));
      ++i;
    }
    return finish(level_start);
  }

 private:
  // Handles the long option at args_[i] and moves `i` past it and its value.
  std::optional<ParseError> long_option(std::size_t& i) {
    const std::string& token = args_[i];
    std::string_view body = std::string_view(token).substr(2);
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so "--to=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // "--help=x" is not a help request; it is looked up as an ordinary option named help.
    if (body == "help" && !inline_value) return display_help();
    // --version is honoured only when the current command has a version, so "detect a --version"
    // is an unknown argument.
    if (body == "version" && !inline_value && chain_.back()->version) return display_version();

    auto [def, level] = find_option(body);
    if (def == nullptr) {
      return error(ParseErrorKind::UnknownArgument,
                   fmt::format("unexpected argument '{}'", lossy(token)));
    }
    // Writes into the Matches of the level that declared the option. A global --db given after
    // "preset list" is therefore stored in the root's matches.
    Matches& target = *levels_[level];
    if (!def->takes_value) {
      if (inline_value) {
        return error(ParseErrorKind::UnexpectedFlagValue,
                     fmt::format("the flag '{}' takes no value (given '{}')", arg_display(*def),
                                 lossy(*inline_value)));
      }
      // Flags are counted, and a second occurrence is refused as used twice.
      if (++target.flags[def->id] > 1) return used_twice(*def);
      ++i;
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
      ++i;
    } else if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) {
      value = args_[i + 1];
      i += 2;
    } else {
      std::string tip;
      // The tip appears only when a next token exists, which means that token was refused for
      // starting with '-'.
      if (i + 1 < args_.size()) {
        tip = fmt::format("a value that begins with '-' is given as --{}=VALUE", def->long_name);
      }
      return error(ParseErrorKind::MissingValue,
                   fmt::format("the option '{}' needs a value", arg_display(*def)), tip);
    }
    // The value is checked before the duplicate test, so an invalid repeat reports the invalid
    // value rather than the repetition.
    if (auto failed = check_value(*def, value)) return failed;
    auto& slot = target.values[def->id];
    if (!slot.empty() && !def->is_multiple) return used_twice(*def);
    slot.push_back(std::move(value));
    return std::nullopt;
  }

  static bool looks_like_option(std::string_view token) {
    return token.size() > 1 && token.front() == '-';
  }

  // The option named `name` on the current command, or a global one of a command above it
  // (with the level whose matches receive it).
  std::pair<const ArgDef*, std::size_t> find_option(std::string_view name) const {
    // First searches any option of the current command, global or not. Then it searches global
    // options from the deepest level upward, returning the level that receives the value.
    for (const auto& def : chain_.back()->args) {
      if (!def.is_positional() && def.long_name == name) return {&def, chain_.size() - 1};
    }
    for (std::size_t level = chain_.size(); level-- > 0;) {
      for (const auto& def : chain_[level]->args) {
        if (def.is_global && !def.is_positional() && def.long_name == name) return {&def, level};
      }
    }
    return {nullptr, 0};
  }

  // Takes the positional_-th positional in declaration order. A repeatable one does not advance
  // the count, so it absorbs every later value. A token beyond the last positional, as in "detect
  // a b", is refused as an unknown argument.
  std::optional<ParseError> positional(const std::string& token) {
    const CommandDef& cmd = *chain_.back();
    std::size_t seen = 0;
    for (const auto& def : cmd.args) {
      if (!def.is_positional()) continue;
      if (seen++ != positional_) continue;
      if (auto failed = check_value(def, token)) return failed;
      levels_.back()->values[def.id].push_back(token);
      if (!def.is_multiple) ++positional_;
      return std::nullopt;
    }
    return error(ParseErrorKind::UnknownArgument,
                 fmt::format("unexpected argument '{}'", lossy(token)));
  }

  std::optional<ParseError> check_value(const ArgDef& def, std::string_view value) {
    // Checks run in order: an empty path, then membership in the possible values, then UTF-8 for
    // text. A match against the possible values returns before the UTF-8 test, and Path values are
    // never tested for UTF-8.
    if (def.type == ValueType::Path && value.empty()) {
      return error(ParseErrorKind::EmptyValue,
                   fmt::format("the value of '{}' must not be empty", arg_display(def)));
    }
    if (!def.possible_values.empty()) {
      for (const auto& possible : def.possible_values) {
        // Matching is exact and case-sensitive, so "Skip", " skip" and "" are all refused. The
        // names are listed in declaration order.
        if (possible.name == value) return std::nullopt;
      }
      std::string names;
      for (const auto& possible : def.possible_values) {
        names += (names.empty() ? "" : ", ") + possible.name;
      }
      return error(ParseErrorKind::InvalidValue,
                   fmt::format("invalid value '{}' for '{}'\n  (possible values: {})",
                               lossy(value), arg_display(def), names));
    }
    if (def.type == ValueType::Text && !base::is_valid_utf8(value)) {
      return error(ParseErrorKind::InvalidUtf8,
                   fmt::format("the value of '{}' is not valid UTF-8 text: '{}'",
                               arg_display(def), lossy(value)));
    }
    return std::nullopt;
  }

  ParseError used_twice(const ArgDef& def) {
    return error(ParseErrorKind::UsedTwice,
                 fmt::format("the option '{}' was given more than once", arg_display(def)));
  }

  std::expected<Matches, ParseError> finish(std::size_t level_start) {
    const CommandDef& cmd = *chain_.back();
    // Reaching the end on a command with sub-commands means none was chosen.
    if (!cmd.subcommands.empty()) {
      // Help is shown only when nothing followed the command name. "--db x" at the root moves
      // level_start to 3 but the name sits at 1, so it is reported as a missing sub-command
      // instead.
      if (cmd.help_when_empty && level_start >= args_.size()) {
        return std::unexpected(
            ParseError{ParseErrorKind::HelpWhenEmpty, help_text(chain_, program_, path_)});
      }
      return std::unexpected(
          error(ParseErrorKind::MissingSubcommand,
                fmt::format("'{}' needs a sub-command\n  (sub-commands: {})",
                            command_path_text(program_, path_), subcommand_list(cmd))));
    }
    std::string missing;
    for (std::size_t level = 0; level < chain_.size(); ++level) {
      for (const auto& def : chain_[level]->args) {
        // Presence is read from values only, not from flags.
        bool given = levels_[level]->values.contains(def.id);
        if (def.is_required && !given) missing += "\n  " + arg_display(def);
        // A default is validated like a typed value and stored only when nothing was given.
        // Missing arguments are gathered across every level, so one report names them all.
        if (!given && def.default_value) {
          if (auto failed = check_value(def, *def.default_value)) {
            return std::unexpected(std::move(*failed));
          }
          levels_[level]->values[def.id].push_back(*def.default_value);
        }
      }
    }
    if (!missing.empty()) {
      return std::unexpected(error(ParseErrorKind::MissingRequired,
                                   "missing required arguments:" + missing));
    }
    // Moves the whole matches tree out. A Parse is used for a single run.
    return std::move(root_matches_);
  }

  // `help` followed by the names of the sub-commands whose help is wanted.
  ParseError help_subcommand(std::size_t first) {
    std::vector<std::string> path = path_;
    std::vector<const CommandDef*> chain = chain_;
    // Walks the names after `help`. -h or --help anywhere shows the help of the help command
    // itself, and no names at all shows the help of the current command, as in "preset help list".
    for (std::size_t i = first; i < args_.size(); ++i) {
      const std::string& token = args_[i];
      if (token == "-h" || token == "--help") {
        path = path_;
        path.push_back(std::string(HELP_COMMAND));
        chain = chain_;
        chain.push_back(&help_command());
        return ParseError{ParseErrorKind::DisplayHelp, help_text(chain, program_, path)};
      }
      const CommandDef* sub = find_subcommand(*chain.back(), token);
      if (sub == nullptr) {
        // The members are extended because error() builds its report from chain_ and path_.
        // Without this, the usage line would not name the help command.
        path_.push_back(std::string(HELP_COMMAND));
        chain_.push_back(&help_command());
        std::string_view what = looks_like_option(token) ? "unexpected argument" : "unknown sub-command";
        return error(looks_like_option(token) ? ParseErrorKind::UnknownArgument
                                              : ParseErrorKind::UnknownSubcommand,
                     fmt::format("{} '{}'", what, lossy(token)));
      }
      chain.push_back(sub);
      path.push_back(sub->name);
    }
    return ParseError{ParseErrorKind::DisplayHelp, help_text(chain, program_, path)};
  }

  ParseError display_help() const {
    return ParseError{ParseErrorKind::DisplayHelp, help_text(chain_, program_, path_)};
  }

  ParseError display_version() const {
    // Always prints the root's name and version, even when the flag was accepted on a sub-command.
    return ParseError{ParseErrorKind::DisplayVersion,
                      fmt::format("{} {}\n", chain_.front()->name, *chain_.front()->version)};
  }

  ParseError error(ParseErrorKind kind, std::string_view message,
                   std::string_view tip = {}) const {
    return ParseError{kind, error_report(chain_, program_, path_, message, tip)};
  }

  std::span<const std::string> args_;
  std::string program_;
  Matches root_matches_;
  std::vector<const CommandDef*> chain_;
  std::vector<Matches*> levels_;
  std::vector<std::string> path_;
  std::size_t positional_ = 0;  // the positional of the current command that comes next
};

}  // namespace

std::string program_name(std::string_view argv0, std::string_view fallback) {
  // "/usr/bin/vantorix" gives "vantorix". An empty name or one that is not valid UTF-8 gives the
  // fallback.
  std::string name = std::filesystem::path(std::string(argv0)).filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

std::expected<Matches, ParseError> parse_args(const CommandDef& root,
                                              std::span<const std::string> args) {
  return Parse(root, args).run();
}

std::string render_help(const CommandDef& root, std::span<const std::string> path,
                        std::string_view program) {
  auto chain = command_chain(root, path);
  // Names past the first unmatched one are dropped from the path shown in the usage line.
  return help_text(chain, program, path.first(chain.size() - 1));
}

ParseError make_usage_error(const CommandDef& root, std::span<const std::string> path,
                            std::string_view program, ParseErrorKind kind,
                            std::string_view message) {
  auto chain = command_chain(root, path);
  return ParseError{kind, error_report(chain, program, path.first(chain.size() - 1), message)};
}

}  // namespace vantorix::cli
