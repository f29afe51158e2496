// Reading the parser's matches back into a `Cli`, sub-command by sub-command.
#include <utility>
#include <variant>

#include "cli.h"

namespace vantorix::cli {

namespace {

// A value the grammar guarantees was missing from the matches: reported as a usage error.
struct MissingMatch {
  std::vector<std::string> path;  // sub-command names down to where it went missing
  // The text of the usage error: a missing required argument, an invalid collision value, or a
  // missing or unknown sub-command.
  std::string message;
};

// Every read either gives its value or the MissingMatch that read_cli_matches turns into a usage
// error for the sub-command at its path.
template <class T>
using Read = std::expected<T, MissingMatch>;

// Reads one level of the parse through a reference to its Matches, so the Matches must outlive the
// Reader. It also carries the sub-command path, so every failure it reports names where it
// happened. The optional reads give nullopt or an empty vector when an id is absent. The required_
// forms turn that absence into a MissingMatch.
class Reader {
 public:
  Reader(Matches& matches, std::vector<std::string> path)
      : matches_(matches), path_(std::move(path)) {}

  bool flag(std::string_view id) const { return matches_.flag(id); }
  std::optional<std::string> text(std::string_view id) const { return matches_.one(id); }
  std::optional<Path> path(std::string_view id) const {
    auto value = matches_.one(id);
    if (!value) return std::nullopt;
    return Path(std::move(*value));
  }
  std::vector<std::string> texts(std::string_view id) const { return matches_.many(id); }
  // Each text that many returns is moved into a Path, and the order is kept.
  std::vector<Path> paths(std::string_view id) const {
    std::vector<Path> out;
    for (auto& value : matches_.many(id)) out.emplace_back(std::move(value));
    return out;
  }

  Read<std::string> required_text(std::string_view id) const {
    if (auto value = text(id)) return std::move(*value);
    return missing(id);
  }
  Read<Path> required_path(std::string_view id) const {
    if (auto value = path(id)) return std::move(*value);
    return missing(id);
  }
  // An empty list counts as missing, the same as a single required value that is absent.
  Read<std::vector<Path>> required_paths(std::string_view id) const {
    auto values = paths(id);
    if (values.empty()) return missing(id);
    return values;
  }
  Read<std::vector<std::string>> required_texts(std::string_view id) const {
    auto values = texts(id);
    if (values.empty()) return missing(id);
    return values;
  }
  // Required like the other required_ reads. A value that parse_collision_policy rejects gives
  // "invalid value for 'collision'" rather than the missing-argument text, and both carry this
  // level's path.
  Read<CollisionPolicy> collision() const {
    auto value = text("collision");
    if (!value) return missing("collision");
    if (auto policy = common::parse_collision_policy(*value)) return *policy;
    return std::unexpected(MissingMatch{path_, "invalid value for 'collision'"});
  }

  // The chosen sub-command and a reader over its matches.
  Read<std::pair<std::string, std::unique_ptr<Matches>>> subcommand() const {
    // Hands over the nested Matches of the chosen sub-command, which the caller then reads with
    // its own Reader one level down.
    auto sub = matches_.take_subcommand();
    if (!sub) return std::unexpected(MissingMatch{path_, "a sub-command is required"});
    return std::move(*sub);
  }

  const std::vector<std::string>& where() const { return path_; }

  // For id "path" the message is "missing required argument 'path'".
  std::unexpected<MissingMatch> missing(std::string_view id) const {
    return std::unexpected(
        MissingMatch{path_, fmt::format("missing required argument '{}'", id)});
  }

 private:
  // Not owned; the Matches belong to the caller that built the Reader.
  Matches& matches_;
  std::vector<std::string> path_;
};

// Collects the first failure among several reads; `ok()` says whether all succeeded.
struct Collect {
  std::optional<MissingMatch> failure;
  template <class T>
  T take(Read<T> read) {
    if (read) return std::move(*read);
    if (!failure) failure = std::move(read.error());
    return T{};
  }
};

// Drops the record, placeholders included, whenever any take failed, so a half-filled record never
// reaches the caller.
template <class T>
Read<T> finish(Collect& collect, T record) {
  if (collect.failure) return std::unexpected(std::move(*collect.failure));
  return record;
}

// The tag that picks a record's reading.
template <class Record>
struct Of {};

// The record of the variant `Records` whose kName is `name`, read from `matches`; `parent`
// is the path of sub-command names above it.
template <class Records>
Read<Records> read_named(const std::string& name, Matches& matches,
                         const std::vector<std::string>& parent) {
  // The child path adds this sub-command's name, so failures inside it name the full chain, for
  // example preset then save.
  std::vector<std::string> path = parent;
  path.push_back(name);
  const Reader reader(matches, std::move(path));
  std::optional<Read<Records>> read;
  // Folds over the variant's alternatives with ||, which stops at the first whose kName equals
  // name. The record overload that reads it is picked by the Of tag. The comma makes the emplace
  // count as true, so the fold ends there.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((name == std::variant_alternative_t<I, Records>::kName &&
            (read.emplace(record(Of<std::variant_alternative_t<I, Records>>{}, reader)), true)) ||
           ...);
  }(std::make_index_sequence<std::variant_size_v<Records>>{});
  // Only reached when no alternative's kName matches. The path is the parent's, since the unknown
  // name is not a level that exists.
  if (!read) return std::unexpected(MissingMatch{parent, "unknown sub-command '" + name + "'"});
  return std::move(*read);
}

// The chosen sub-command of `group`, read into the record its variant `Records` names.
template <class Records>
Read<Records> read_subcommand(const Reader& group) {
  // A group with no chosen sub-command fails here with the group's own path, so its usage is the
  // one reported.
  auto sub = group.subcommand();
  if (!sub) return std::unexpected(std::move(sub.error()));
  return read_named<Records>(sub->first, *sub->second, group.where());
}

// Each overload passes its fields by position, so their order must follow the aggregate's member
// order. Flags never fail, so only the required_ reads go through Collect.
Read<DetectArgs> record(Of<DetectArgs>, const Reader& r) {
  Collect c;
  return finish(c, DetectArgs{c.take(r.required_path("path")), r.flag("json")});
}

Read<RouteArgs> record(Of<RouteArgs>, const Reader& r) {
  Collect c;
  return finish(c, RouteArgs{c.take(r.required_text("source")), c.take(r.required_text("target"))});
}

// Records made only of flags cannot fail, so they skip Collect and finish.
Read<InfoArgs> record(Of<InfoArgs>, const Reader& r) { return InfoArgs{r.flag("json")}; }

Read<RoutesArgs> record(Of<RoutesArgs>, const Reader& r) { return RoutesArgs{r.flag("json")}; }

Read<TargetsArgs> record(Of<TargetsArgs>, const Reader& r) {
  Collect c;
  return finish(c, TargetsArgs{c.take(r.required_text("source")), r.flag("json")});
}

Read<ConvertArgs> record(Of<ConvertArgs>, const Reader& r) {
  Collect c;
  // Input and collision are required. Collision fails both when it is absent and when it is
  // unparsable; the other options stay optional.
  ConvertArgs args{c.take(r.required_path("input")), r.text("to"), r.text("preset"),
                   r.path("origin"), r.path("out"), c.take(r.collision()), r.text("lang"),
                   r.texts("enable_pack"), r.flag("json")};
  return finish(c, std::move(args));
}

Read<BatchArgs> record(Of<BatchArgs>, const Reader& r) {
  Collect c;
  // Inputs stay texts rather than paths, since expand_batch_inputs later searches them as
  // patterns. An empty list fails as missing.
  BatchArgs args{c.take(r.required_texts("inputs")), r.text("to"), r.text("preset"),
                 r.path("origin"), r.path("out_dir"), c.take(r.collision()), r.text("lang"),
                 r.texts("enable_pack"), r.flag("json")};
  return finish(c, std::move(args));
}

Read<PresetSaveArgs> record(Of<PresetSaveArgs>, const Reader& r) {
  Collect c;
  // Unlike convert, --to is required here, because a preset must name its target.
  PresetSaveArgs args{c.take(r.required_text("name")), c.take(r.required_text("to")),
                      r.text("lang"), r.texts("enable_pack")};
  return finish(c, std::move(args));
}

Read<PresetListArgs> record(Of<PresetListArgs>, const Reader& r) {
  return PresetListArgs{r.flag("json")};
}

Read<PresetDeleteArgs> record(Of<PresetDeleteArgs>, const Reader& r) {
  Collect c;
  return finish(c, PresetDeleteArgs{c.take(r.required_text("name"))});
}

Read<PresetCommand> record(Of<PresetCommand>, const Reader& r) {
  // Recurses one level down. The variant type of the command member lists the records this group
  // accepts, and the path now includes this group's name.
  auto command = read_subcommand<decltype(PresetCommand::command)>(r);
  if (!command) return std::unexpected(std::move(command.error()));
  return PresetCommand{std::move(*command)};
}

Read<WatchArgs> record(Of<WatchArgs>, const Reader& r) {
  Collect c;
  // The preset name is required; lang and packs are not read for watch.
  WatchArgs args{c.take(r.required_path("folder")), c.take(r.required_text("preset")),
                 r.path("origin")};
  return finish(c, std::move(args));
}

Read<ExtractArgs> record(Of<ExtractArgs>, const Reader& r) {
  Collect c;
  ExtractArgs args{c.take(r.required_path("input")), c.take(r.required_path("out_dir")),
                   r.text("password"), r.path("origin")};
  return finish(c, std::move(args));
}

Read<CreateArgs> record(Of<CreateArgs>, const Reader& r) {
  Collect c;
  // At least one input path is needed; required_paths fails on an empty list.
  CreateArgs args{c.take(r.required_path("output")), c.take(r.required_paths("inputs")),
                  r.path("origin")};
  return finish(c, std::move(args));
}

Read<RecompressArgs> record(Of<RecompressArgs>, const Reader& r) {
  Collect c;
  RecompressArgs args{c.take(r.required_path("input")), c.take(r.required_path("output")),
                      r.text("password"), r.path("origin")};
  return finish(c, std::move(args));
}

Read<BundleBuildArgs> record(Of<BundleBuildArgs>, const Reader& r) {
  Collect c;
  return finish(c, BundleBuildArgs{r.path("origin"), c.take(r.required_path("out"))});
}

Read<BundleVerifyArgs> record(Of<BundleVerifyArgs>, const Reader& r) {
  Collect c;
  return finish(c, BundleVerifyArgs{c.take(r.required_path("dir"))});
}

Read<BundleCommand> record(Of<BundleCommand>, const Reader& r) {
  // Same nesting as preset, over the variant of the bundle's records.
  auto command = read_subcommand<decltype(BundleCommand::command)>(r);
  if (!command) return std::unexpected(std::move(command.error()));
  return BundleCommand{std::move(*command)};
}

}  // namespace

std::expected<Cli, ParseError> read_cli_matches(Matches matches, std::string_view program) {
  std::optional<Path> db;
  // The global --db is read from the top-level matches before the sub-command is taken.
  if (auto value = matches.one("db")) db = Path(std::move(*value));
  auto sub = matches.take_subcommand();
  Read<CliCommand> command =
      sub ? read_named<CliCommand>(sub->first, *sub->second, {})
          : Read<CliCommand>(std::unexpected(MissingMatch{{}, "a sub-command is required"}));
  if (!command) {
    // A new definition is built so that make_usage_error can render usage for the sub-command at
    // the failing path. Every read failure is reported as MissingRequired, including unknown
    // sub-commands and bad collision values.
    CommandDef fresh = build_cli_command();
    return std::unexpected(make_usage_error(fresh, command.error().path, program,
                                            ParseErrorKind::MissingRequired,
                                            command.error().message));
  }
  return Cli{std::move(db), std::move(*command)};
}

}  // namespace vantorix::cli
