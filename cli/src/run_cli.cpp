// The program's front: parse, report usage errors (as the parser's report or as one JSON
// record), and run the one sub-command that the command line names.
#include <cstdio>
#include <cstdlib>

#include "base/base.h"
#include "cli.h"
#include "json_records.h"

namespace vantorix::cli {

namespace {

// One lambda per alternative of the command variant; std::visit requires every alternative to be
// handled for this to compile. Only the commands that reach the preset store get db. Moving the
// arguments out is fine because cli is owned here and each is read once.
ExitStatus dispatch(Cli cli) {
  const std::optional<Path>& db = cli.db;
  return std::visit(
      base::Overloaded{
          [](DetectArgs& args) { return run_detect(args); },
          [](RouteArgs& args) { return run_route(args); },
          [](InfoArgs& args) { return run_info(args); },
          [](RoutesArgs& args) { return run_routes(args); },
          [](TargetsArgs& args) { return run_targets(args); },
          [&](ConvertArgs& args) { return run_convert(std::move(args), db); },
          [&](BatchArgs& args) { return run_batch(std::move(args), db); },
          [&](PresetCommand& command) { return run_preset(std::move(command), db); },
          [&](WatchArgs& args) { return run_watch(std::move(args), db); },
          [](ExtractArgs& args) { return run_extract(std::move(args)); },
          [](CreateArgs& args) { return run_create(std::move(args)); },
          [](RecompressArgs& args) { return run_recompress(std::move(args)); },
          [](BundleCommand& command) { return run_bundle(std::move(command)); },
      },
      cli.command);
}

// Help and version go to standard output with status 0; other refusals go to standard
// error with status 2, or, when one raw argument is exactly "--json", become one JSON
// error record on standard output with status 1.
ExitStatus report_usage_error(const ParseError& error, const std::vector<std::string>& args) {
  // Checked before the JSON scan, so help and version stay plain text on standard output even when
  // --json is given.
  if (error.is_help_or_version()) {
    write_stdout(error.report);
    return EXIT_OK;
  }
  bool json = false;
  // Only an exact raw "--json" counts, so "--JSON", "--json=1" and "-json" keep the plain report.
  // The position does not matter, even after "--" or where an option expects its value.
  for (const auto& arg : args) {
    if (arg == "--json") {
      json = true;
      break;
    }
  }
  if (!json) {
    write_stderr(error.report);
    return EXIT_USAGE;
  }
  // The JSON record carries only the flattened first paragraph of the report, not the usage lines.
  ErrorRecord record{usage_error_message(error.report), ErrorCode::BadUsage};
  print_record(build_error_record(record, std::nullopt));
  return EXIT_FAILED;
}

}  // namespace

// Takes the report's first paragraph, trimming each line and joining the lines with single blanks
// until the first blank line. It then strips any leading "error: " prefixes, repeated ones
// included. For example, "error: the option '--to <TO>' needs a value\n\nUsage: ..." gives "the
// option '--to <TO>' needs a value". An empty result becomes "invalid arguments".
std::string usage_error_message(std::string_view report) {
  std::string text = base::utf8_lossy(report);
  std::string joined;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = std::string_view(text).substr(start, next - start);
    if (line.ends_with('\n')) line.remove_suffix(1);
    // Handles CRLF line ends as well as LF, so a trailing carriage return never reaches the
    // message.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    // A blank line ends the first paragraph, and everything after it is dropped.
    if (line.empty()) break;
    if (!joined.empty()) joined += ' ';
    joined += line;
    start = next;
  }
  std::string_view message = joined;
  while (message.starts_with("error: ")) message.remove_prefix(7);
  message = base::trim(message);
  if (message.empty()) return "invalid arguments";
  return std::string(message);
}

ExitStatus run_cli(const std::vector<std::string>& args) {
  // The program name comes from the first argument, falling back to PROGRAM when there is none,
  // and is used in usage lines.
  std::string program = program_name(args.empty() ? std::string_view{} : args.front(), PROGRAM);
  // The command definition lives only inside this lambda. Both parser failures and read failures
  // arrive as a ParseError.
  std::expected<Cli, ParseError> cli = [&]() -> std::expected<Cli, ParseError> {
    CommandDef root = build_cli_command();
    auto matches = parse_args(root, args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return read_cli_matches(std::move(*matches), program);
  }();
  // Every path, whether a run or a refusal, goes through exit_status_after_output, which gives the
  // final status.
  const ExitStatus status = cli ? dispatch(std::move(*cli)) : report_usage_error(cli.error(), args);
  return exit_status_after_output(status);
}

}  // namespace vantorix::cli
