// Reading the parser's matches back into a `Cli`, sub-command by sub-command.
#include <utility>

#include "cli.h"

namespace vantorix::cli {

namespace {

// A value the grammar guarantees was missing from the matches: reported as a usage error.
struct MissingMatch {
  std::vector<std::string> path;  // sub-command names down to where it went missing
  std::string message;
};

template <class T>
using Read = std::expected<T, MissingMatch>;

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
  Read<CollisionPolicy> collision() const {
    auto value = text("collision");
    if (!value) return missing("collision");
    if (auto policy = common::parse_collision_policy(*value)) return *policy;
    return std::unexpected(MissingMatch{path_, "invalid value for 'collision'"});
  }

  // The chosen sub-command and a reader over its matches.
  Read<std::pair<std::string, std::unique_ptr<Matches>>> subcommand() const {
    auto sub = matches_.take_subcommand();
    if (!sub) return std::unexpected(MissingMatch{path_, "a sub-command is required"});
    return std::move(*sub);
  }

  const std::vector<std::string>& where() const { return path_; }

  std::unexpected<MissingMatch> missing(std::string_view id) const {
    return std::unexpected(
        MissingMatch{path_, fmt::format("missing required argument '{}'", id)});
  }

 private:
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

template <class T>
Read<CliCommand> finish(Collect& collect, T record) {
  if (collect.failure) return std::unexpected(std::move(*collect.failure));
  return CliCommand{std::move(record)};
}

Read<CliCommand> read_preset(const Reader& preset) {
  auto sub = preset.subcommand();
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto& [name, matches] = *sub;
  std::vector<std::string> path = preset.where();
  path.push_back(name);
  Reader r(*matches, path);
  Collect c;
  if (name == "save") {
    PresetSaveArgs args{c.take(r.required_text("name")), c.take(r.required_text("to")),
                        r.text("lang"), r.texts("enable_pack")};
    return finish(c, PresetCommand{std::move(args)});
  }
  if (name == "list") return CliCommand{PresetCommand{PresetListArgs{r.flag("json")}}};
  if (name == "delete") {
    PresetDeleteArgs args{c.take(r.required_text("name"))};
    return finish(c, PresetCommand{std::move(args)});
  }
  return std::unexpected(MissingMatch{preset.where(), "unknown sub-command '" + name + "'"});
}

Read<CliCommand> read_bundle_matches(const Reader& bundle) {
  auto sub = bundle.subcommand();
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto& [name, matches] = *sub;
  std::vector<std::string> path = bundle.where();
  path.push_back(name);
  Reader r(*matches, path);
  Collect c;
  if (name == "build") {
    BundleBuildArgs args{r.path("origin"), c.take(r.required_path("out"))};
    return finish(c, BundleCommand{std::move(args)});
  }
  if (name == "verify") {
    BundleVerifyArgs args{c.take(r.required_path("dir"))};
    return finish(c, BundleCommand{std::move(args)});
  }
  return std::unexpected(MissingMatch{bundle.where(), "unknown sub-command '" + name + "'"});
}

Read<CliCommand> read_command(const std::string& name, Matches& matches) {
  Reader r(matches, {name});
  Collect c;
  if (name == "detect") {
    return finish(c, DetectArgs{c.take(r.required_path("path")), r.flag("json")});
  }
  if (name == "route") {
    RouteArgs args{c.take(r.required_text("source")), c.take(r.required_text("target"))};
    return finish(c, std::move(args));
  }
  if (name == "info") return CliCommand{InfoArgs{r.flag("json")}};
  if (name == "routes") return CliCommand{RoutesArgs{r.flag("json")}};
  if (name == "targets") {
    return finish(c, TargetsArgs{c.take(r.required_text("source")), r.flag("json")});
  }
  if (name == "convert") {
    ConvertArgs args{c.take(r.required_path("input")), r.text("to"), r.text("preset"),
                     r.path("origin"), r.path("out"), c.take(r.collision()), r.text("lang"),
                     r.texts("enable_pack"), r.flag("json")};
    return finish(c, std::move(args));
  }
  if (name == "batch") {
    BatchArgs args{c.take(r.required_texts("inputs")), r.text("to"), r.text("preset"),
                   r.path("origin"), r.path("out_dir"), c.take(r.collision()), r.text("lang"),
                   r.texts("enable_pack"), r.flag("json")};
    return finish(c, std::move(args));
  }
  if (name == "preset") return read_preset(r);
  if (name == "watch") {
    WatchArgs args{c.take(r.required_path("folder")), c.take(r.required_text("preset")),
                   r.path("origin")};
    return finish(c, std::move(args));
  }
  if (name == "extract") {
    ExtractArgs args{c.take(r.required_path("input")), c.take(r.required_path("out_dir")),
                     r.text("password"), r.path("origin")};
    return finish(c, std::move(args));
  }
  if (name == "create") {
    CreateArgs args{c.take(r.required_path("output")), c.take(r.required_paths("inputs")),
                    r.path("origin")};
    return finish(c, std::move(args));
  }
  if (name == "recompress") {
    RecompressArgs args{c.take(r.required_path("input")), c.take(r.required_path("output")),
                        r.text("password"), r.path("origin")};
    return finish(c, std::move(args));
  }
  if (name == "bundle") return read_bundle_matches(r);
  return std::unexpected(MissingMatch{{}, "unknown sub-command '" + name + "'"});
}

}  // namespace

std::expected<Cli, ParseError> read_cli_matches(Matches matches, std::string_view program) {
  std::optional<Path> db;
  if (auto value = matches.one("db")) db = Path(std::move(*value));
  auto sub = matches.take_subcommand();
  Read<CliCommand> command =
      sub ? read_command(sub->first, *sub->second)
          : Read<CliCommand>(std::unexpected(MissingMatch{{}, "a sub-command is required"}));
  if (!command) {
    CommandDef fresh = build_cli_command();
    return std::unexpected(make_usage_error(fresh, command.error().path, program,
                                            ParseErrorKind::MissingRequired,
                                            command.error().message));
  }
  return Cli{std::move(db), std::move(*command)};
}

}  // namespace vantorix::cli
