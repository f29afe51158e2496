// The grammar of `vantorix`: the root, the global --db and the 13 sub-commands with every
// argument, value name, default and help text.
#include <array>
#include <utility>
#include <variant>

#include "cli.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::cli {

namespace {

// Shared help texts, so that an option appearing on several commands reads the same on each of
// them.
constexpr auto JSON_HELP = "Emit a machine-readable JSON result";
constexpr auto SOURCE_HELP = "Source format id, e.g. `heic`";
constexpr auto TO_HELP = "Target format id, e.g. `jpg` (omit when using `--preset`)";
constexpr auto PRESET_HELP = "Apply a saved preset's target + options";
constexpr auto LANG_HELP =
    "OCR language(s), e.g. `eng` or `eng+deu`; non-English fetches langdata";
constexpr auto ENABLE_PACK_HELP =
    "Consent to a specially-sourced pack: the AGPL `vector-eps-ps` or the Cisco-fetched "
    "`openh264` (required for H.264/MP4 export). Repeatable";

// Uses the common help text unless the command passes its own, as routes and batch do.
ArgDef json_flag(std::string help = JSON_HELP) {
  return ArgDef::flag("json", "json", std::move(help));
}

// The help text is built on each call by origin_help, which asks the pack manager for its default
// origin.
ArgDef origin_option() {
  return ArgDef::option("origin", "origin", "ORIGIN", ValueType::Path, origin_help());
}

// Lists the values in the same order as collision_policy_value_names. The default is the name of
// Suffix taken from init_collision_default, so the listed values and the default share one source
// and cannot drift apart.
ArgDef collision_option(std::string help) {
  std::vector<PossibleValue> values;
  for (auto policy : {CollisionPolicy::Suffix, CollisionPolicy::Overwrite, CollisionPolicy::Skip}) {
    values.push_back(collision_policy_possible_value(policy));
  }
  return ArgDef::option("collision", "collision", "COLLISION", ValueType::Text, std::move(help))
      .defaults_to(init_collision_default())
      .values(std::move(values));
}

// multiple() lets the option be given more than once, one pack per occurrence.
ArgDef enable_pack_option(std::string help) {
  return ArgDef::option("enable_pack", "enable-pack", "ENABLE_PACK", ValueType::Text,
                        std::move(help))
      .multiple();
}

// The tag that picks a record's definition.
template <class Record>
struct Of {};

// The command of `Record`, named by its kName.
template <class Record>
CommandDef command(std::string about, std::vector<ArgDef> args) {
  // The name is taken from the record's kName, which ties each command to the type its parsed
  // arguments fill.
  CommandDef def;
  def.name = std::string(Record::kName);
  def.about = std::move(about);
  def.args = std::move(args);
  return def;
}

// The commands of every record of the variant `Records`, in its order.
template <class Records>
std::vector<CommandDef> define_all() {
  // Invokes a generic lambda with the indices 0..N-1 of the variant. The comma fold calls define
  // once per alternative, in variant order, so a variant of three alternatives yields three
  // commands in that order.
  std::vector<CommandDef> commands;
  // define is called with an Of tag that depends on the template argument, so the overloads
  // declared further down are found at instantiation through argument-dependent lookup. An
  // alternative that has no overload fails to compile.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (commands.push_back(define(Of<std::variant_alternative_t<I, Records>>{})), ...);
  }(std::make_index_sequence<std::variant_size_v<Records>>{});
  return commands;
}

CommandDef define(Of<DetectArgs>) {
  return command<DetectArgs>(
      "Detect a file's format from its content (magic bytes), extension as hint",
      {ArgDef::positional("path", "PATH", ValueType::Path, "File to inspect").required(),
       json_flag()});
}

CommandDef define(Of<RouteArgs>) {
  return command<RouteArgs>(
      "Show the engine plan that would handle a conversion pair",
      {ArgDef::positional("source", "SOURCE", ValueType::Text, SOURCE_HELP).required(),
       ArgDef::positional("target", "TARGET", ValueType::Text, "Target format id, e.g. `jpg`")
           .required()});
}

CommandDef define(Of<InfoArgs>) {
  return command<InfoArgs>("Print environment info (concurrency, wired routes)", {json_flag()});
}

CommandDef define(Of<RoutesArgs>) {
  return command<RoutesArgs>(
      "Dump every conversion the app can do — direct routes and chains — as the canonical "
      "machine-readable list. This is the source of truth other surfaces (e.g. the marketing "
      "site's convert pages) must align to, so they never advertise a pair the engine table "
      "doesn't wire",
      {json_flag("Emit JSON (`[{\"source\",\"target\",\"chain\"}, …]`) instead of a table")});
}

CommandDef define(Of<TargetsArgs>) {
  return command<TargetsArgs>(
      "List the targets a source format can convert to (and smaller picks)",
      {ArgDef::positional("source", "SOURCE", ValueType::Text, SOURCE_HELP).required(),
       json_flag()});
}

CommandDef define(Of<ConvertArgs>) {
  return command<ConvertArgs>(
      "Convert a file (fetches + verifies the engine pack on first use)",
      {ArgDef::positional("input", "INPUT", ValueType::Path, "Input file").required(),
       ArgDef::option("to", "to", "TO", ValueType::Text, TO_HELP),
       ArgDef::option("preset", "preset", "PRESET", ValueType::Text, PRESET_HELP),
       origin_option(),
       ArgDef::option("out", "out", "OUT", ValueType::Path,
                      "Explicit output path (defaults to the input with the new extension)"),
       collision_option("What to do if the output already exists"),
       ArgDef::option("lang", "lang", "LANG", ValueType::Text, LANG_HELP),
       enable_pack_option(ENABLE_PACK_HELP), json_flag()});
}

CommandDef define(Of<BatchArgs>) {
  return command<BatchArgs>(
      "Convert many files in parallel (saturates the light pool; inputs may glob)",
      {ArgDef::positional("inputs", "INPUTS", ValueType::Text,
                          "Input files or glob patterns (e.g. `*.heic`)")
           .required()
           .multiple(),
       ArgDef::option("to", "to", "TO", ValueType::Text, TO_HELP),
       ArgDef::option("preset", "preset", "PRESET", ValueType::Text, PRESET_HELP),
       origin_option(),
       ArgDef::option("out_dir", "out-dir", "OUT_DIR", ValueType::Path,
                      "Directory to write outputs into (defaults to alongside each input)"),
       collision_option("What to do if an output already exists"),
       ArgDef::option("lang", "lang", "LANG", ValueType::Text, LANG_HELP),
       enable_pack_option(ENABLE_PACK_HELP),
       json_flag("Emit a machine-readable JSON array of results")});
}

CommandDef define(Of<PresetSaveArgs>) {
  return command<PresetSaveArgs>(
      "Save (or replace) a preset",
      {ArgDef::positional("name", "NAME", ValueType::Text, "Preset name").required(),
       ArgDef::option("to", "to", "TO", ValueType::Text, "Target format id").required(),
       ArgDef::option("lang", "lang", "LANG", ValueType::Text,
                      "OCR language(s) to bake into the preset"),
       enable_pack_option("Opt-in pack(s) to enable for this preset")});
}

CommandDef define(Of<PresetListArgs>) {
  return command<PresetListArgs>("List saved presets", {json_flag()});
}

CommandDef define(Of<PresetDeleteArgs>) {
  return command<PresetDeleteArgs>(
      "Delete a preset by name",
      {ArgDef::positional("name", "NAME", ValueType::Text, "Preset name").required()});
}

// A group with no arguments of its own; its sub-commands are the alternatives of
// PresetCommand::command, in the variant's order.
CommandDef define(Of<PresetCommand>) {
  CommandDef preset =
      command<PresetCommand>("Manage saved presets (`(target, options)` recipes)", {});
  // Set on the group so that giving it without a sub-command asks for help.
  preset.help_when_empty = true;
  preset.subcommands = define_all<decltype(PresetCommand::command)>();
  return preset;
}

CommandDef define(Of<WatchArgs>) {
  return command<WatchArgs>(
      "Watch a folder and convert new/changed files via a preset",
      {ArgDef::positional("folder", "FOLDER", ValueType::Path, "Folder to watch").required(),
       ArgDef::option("preset", "preset", "PRESET", ValueType::Text,
                      "Preset to apply to each new file")
           .required(),
       origin_option()});
}

CommandDef define(Of<ExtractArgs>) {
  return command<ExtractArgs>(
      "Extract an archive into a directory (zip/7z/tar.*/cpio/xar/cab/lzh/rar)",
      {ArgDef::positional("input", "INPUT", ValueType::Path, "Archive to extract").required(),
       ArgDef::option("out_dir", "out-dir", "OUT_DIR", ValueType::Path,
                      "Directory to extract into (created if missing)")
           .required(),
       ArgDef::option("password", "password", "PASSWORD", ValueType::Text,
                      "Passphrase for an encrypted archive"),
       origin_option()});
}

CommandDef define(Of<CreateArgs>) {
  return command<CreateArgs>(
      "Create an archive from one or more inputs (suffix picks the format)",
      {ArgDef::positional("output", "OUTPUT", ValueType::Path,
                          "Output archive, e.g. `out.zip` / `out.tar.gz` / `out.7z`")
           .required(),
       ArgDef::positional("inputs", "INPUTS", ValueType::Path, "Files/directories to archive")
           .required()
           .multiple(),
       origin_option()});
}

// In ArgDef::option the first name is the field id and the second is the flag, as out_dir and
// out-dir show elsewhere, so here the value given with --to fills the output field.
CommandDef define(Of<RecompressArgs>) {
  return command<RecompressArgs>(
      "Recompress an archive into another container (extract-then-create)",
      {ArgDef::positional("input", "INPUT", ValueType::Path, "Source archive").required(),
       ArgDef::option("output", "to", "OUTPUT", ValueType::Path,
                      "Output archive, e.g. `out.zip` (RAR output is refused — extract-only)")
           .required(),
       ArgDef::option("password", "password", "PASSWORD", ValueType::Text,
                      "Passphrase for an encrypted source archive"),
       origin_option()});
}

// Only origin and out are declared; the command has no positional argument.
CommandDef define(Of<BundleBuildArgs>) {
  return command<BundleBuildArgs>(
      "Assemble an offline bundle from a signed origin (excludes Cisco H.264 + the opt-in AGPL "
      "pack — those can't be rebundled)",
      {origin_option(),
       ArgDef::option("out", "out", "OUT", ValueType::Path, "Output bundle directory")
           .required()});
}

CommandDef define(Of<BundleVerifyArgs>) {
  return command<BundleVerifyArgs>(
      "Verify an extracted bundle is in lockstep with its manifest",
      {ArgDef::positional("dir", "DIR", ValueType::Path, "Bundle directory to verify")
           .required()});
}

// Built like the preset group, but nesting the alternatives of BundleCommand::command.
CommandDef define(Of<BundleCommand>) {
  CommandDef bundle = command<BundleCommand>(
      "Build or verify the offline bundle (air-gapped install — all default packs)", {});
  bundle.help_when_empty = true;
  bundle.subcommands = define_all<decltype(BundleCommand::command)>();
  return bundle;
}

}  // namespace

std::string origin_help() {
  std::string host = pack_manager::default_pack_origin();
  if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  return "Pack origin: an R2 base URL or a local origin dir. Defaults to the production R2 (" +
         host + "), or a local dev origin if present";
}

// Each policy maps to its value name and help; the trailing return is reachable only for a value
// outside the three enumerators.
PossibleValue collision_policy_possible_value(CollisionPolicy policy) {
  switch (policy) {
    case CollisionPolicy::Suffix:
      return {"suffix", "Write `name (1).ext`, never clobbering (default)"};
    case CollisionPolicy::Overwrite:
      return {"overwrite", "Replace any existing file at the destination"};
    case CollisionPolicy::Skip:
      return {"skip", "Leave the existing file; skip the conversion"};
  }
  return {"suffix", ""};
}

// Walks the policies in the same order as collision_option, so these names match the listed values
// one for one.
std::vector<std::string> collision_policy_value_names() {
  std::vector<std::string> names;
  for (auto policy : {CollisionPolicy::Suffix, CollisionPolicy::Overwrite, CollisionPolicy::Skip}) {
    names.push_back(collision_policy_possible_value(policy).name);
  }
  return names;
}

// The function-local static is built once, on first call, with initialisation the language makes
// thread-safe, and the returned reference stays valid for the program's life.
const std::string& init_collision_default() {
  static const std::string text = collision_policy_possible_value(CollisionPolicy::Suffix).name;
  return text;
}

// The root command: program name, version and about text, help when no sub-command is given, and
// the only root-level argument, --db.
CommandDef build_cli_command() {
  CommandDef root;
  root.name = std::string(PROGRAM);
  root.version = std::string(VERSION);
  root.about = "Local-first file converter — CLI";
  root.help_when_empty = true;
  // Marked global, while every other argument belongs to a single command.
  root.args.push_back(ArgDef::option("db", "db", "DB", ValueType::Path,
                                     "Override the local store path (defaults to the app-data "
                                     "database)")
                          .global());
  // Top-level commands come from the alternatives of CliCommand; the preset and bundle groups nest
  // their own lists through the same define_all.
  root.subcommands = define_all<CliCommand>();
  return root;
}

}  // namespace vantorix::cli
