// The `preset save`, `preset list` and `preset delete` sub-commands, and the one way the
// command line reaches the preset database.
#include "cli.h"
#include "json_records.h"
#include "paths/paths.h"
#include "recipe.h"

namespace vantorix::cli {

// An explicit --db path wins; otherwise the default database path is used. A failure to find that
// path or to open the store becomes a Failed record carrying the error's text.
std::expected<store::Store, ErrorRecord> open_cli_store(const std::optional<Path>& db) {
  Path path;
  if (db) {
    path = *db;
  } else {
    auto default_path = paths::database_path();
    if (!default_path) return std::unexpected(ErrorRecord{default_path.error().text(), ErrorCode::Failed});
    path = std::move(*default_path);
  }
  auto opened = store::open_store(path);
  if (!opened) return std::unexpected(ErrorRecord{store::fmt_store_error(opened.error()), ErrorCode::Failed});
  return std::move(*opened);
}

// Opens a store for this one call; the store is a local and is released when the function returns.
std::expected<std::vector<store::Preset>, ErrorRecord> load_presets(const std::optional<Path>& db) {
  auto opened = open_cli_store(db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto presets = store::list_presets(*opened);
  if (!presets) return std::unexpected(ErrorRecord{store::fmt_store_error(presets.error()), ErrorCode::Failed});
  return std::move(*presets);
}

// Keeps two failures apart: a store error is Failed, while a name with no stored preset is
// BadUsage with a message naming it.
std::expected<store::Preset, ErrorRecord> find_preset(const std::optional<Path>& db,
                                                      const std::string& name) {
  auto opened = open_cli_store(db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto found = store::get_preset(*opened, name);
  if (!found) return std::unexpected(ErrorRecord{store::fmt_store_error(found.error()), ErrorCode::Failed});
  if (!*found) {
    return std::unexpected(ErrorRecord{fmt::format("no preset named `{}`", name), ErrorCode::BadUsage});
  }
  return std::move(**found);
}

namespace {

// Without --json (and for save and delete always) the message goes to standard error.
ExitStatus report_failure(const ErrorRecord& record, bool json) {
  // Only list has a --json flag; save and delete pass false, so their failures always go to
  // standard error as text. The return status is EXIT_FAILED in both cases.
  if (json) {
    print_record(build_error_record(record, std::nullopt));
  } else {
    print_err("{}\n", record.message);
  }
  return EXIT_FAILED;
}

// The arguments are taken by value so lang and enable_pack can be moved into the preset; name and
// to are copied because the success message needs them afterwards.
ExitStatus preset_save(PresetSaveArgs args, const std::optional<Path>& db) {
  store::Preset preset;
  preset.name = args.name;
  preset.target_fmt = args.to;
  preset.options.ocr_lang = std::move(args.lang);
  preset.options.enabled_optin = std::move(args.enable_pack);
  auto opened = open_cli_store(db);
  // Save has no --json flag, so failures are always reported as text.
  if (!opened) return report_failure(opened.error(), false);
  if (auto saved = store::save_preset(*opened, preset); !saved) {
    return report_failure({store::fmt_store_error(saved.error()), ErrorCode::Failed}, false);
  }
  print_out("saved preset `{}` → {}\n", args.name, args.to);
  return EXIT_OK;
}

ExitStatus preset_list(const PresetListArgs& args, const std::optional<Path>& db) {
  auto presets = load_presets(db);
  if (!presets) return report_failure(presets.error(), args.json);
  // In JSON, lang is always present and is null when unset, and packs is always an array, empty
  // when no pack was enabled.
  if (args.json) {
    json::Value list = json::Value::array();
    for (const auto& preset : *presets) {
      json::Value entry = json::Value::object();
      entry["name"] = base::utf8_lossy(preset.name);
      entry["target"] = base::utf8_lossy(preset.target_fmt);
      if (preset.options.ocr_lang) {
        entry["lang"] = base::utf8_lossy(*preset.options.ocr_lang);
      } else {
        entry["lang"] = nullptr;
      }
      json::Value packs = json::Value::array();
      for (const auto& pack : preset.options.enabled_optin) packs.push_back(base::utf8_lossy(pack));
      entry["packs"] = std::move(packs);
      list.push_back(std::move(entry));
    }
    // The list sits under "presets" in the ok envelope, which adds "ok" and "schema".
    json::Value payload = json::Value::object();
    payload["presets"] = std::move(list);
    print_record(build_ok_record(std::move(payload)));
    return EXIT_OK;
  }
  // Only the text form has a message for an empty list; JSON gives an empty array instead.
  if (presets->empty()) {
    print_out("no presets saved\n");
    return EXIT_OK;
  }
  for (const auto& preset : *presets) {
    std::string suffix;
    if (preset.options.ocr_lang) suffix = " lang=" + *preset.options.ocr_lang;
    // One tab-separated line per preset; " lang=" is appended only when a language is set, and
    // packs are not shown.
    print_out("{}\t→ {}{}\n", preset.name, preset.target_fmt, suffix);
  }
  return EXIT_OK;
}

ExitStatus preset_delete(const PresetDeleteArgs& args, const std::optional<Path>& db) {
  auto opened = open_cli_store(db);
  if (!opened) return report_failure(opened.error(), false);
  // The result says whether anything was deleted, which separates a store error from a name that
  // had no preset.
  auto deleted = store::delete_preset(*opened, args.name);
  if (!deleted) return report_failure({store::fmt_store_error(deleted.error()), ErrorCode::Failed}, false);
  if (!*deleted) {
    return report_failure({fmt::format("no preset named `{}`", args.name), ErrorCode::BadUsage}, false);
  }
  print_out("deleted preset `{}`\n", args.name);
  return EXIT_OK;
}

}  // namespace

// Save takes its arguments by move because preset_save consumes them. Any alternative that is
// neither save nor list is read as delete through std::get.
ExitStatus run_preset(PresetCommand command, const std::optional<Path>& db) {
  if (auto* save = std::get_if<PresetSaveArgs>(&command.command)) return preset_save(std::move(*save), db);
  if (auto* list = std::get_if<PresetListArgs>(&command.command)) return preset_list(*list, db);
  return preset_delete(std::get<PresetDeleteArgs>(command.command), db);
}

}  // namespace vantorix::cli
