// The sub-commands that answer questions about formats and conversions without converting
// anything: detect, route, info, routes and targets.
#include <algorithm>
#include <map>
#include <utility>

#include "cli.h"
#include "engine-registry/engine_registry.h"
#include "formats/formats.h"
#include "json_records.h"
#include "scheduler/scheduler.h"

namespace vantorix::cli {

namespace er = engine_registry;

namespace {

// Gives the lowercase names used in JSON records; the return after the switch covers a value
// outside the listed enumerators.
std::string_view category_text(formats::FormatFamily family) {
  switch (family) {
    case formats::FormatFamily::Image:
      return "image";
    case formats::FormatFamily::Document:
      return "document";
    case formats::FormatFamily::Media:
      return "media";
    case formats::FormatFamily::Ebook:
      return "ebook";
    case formats::FormatFamily::Vector:
      return "vector";
    case formats::FormatFamily::Archive:
      return "archive";
    case formats::FormatFamily::Other:
      return "other";
  }
  return "other";
}

std::string_view confidence_text(formats::DetectMethod method) {
  // Any method other than Magic is reported as "extension".
  return method == formats::DetectMethod::Magic ? "magic" : "extension";
}

std::string join(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  // For example, {"png", "jpg"} with ", " gives "png, jpg"; an empty list gives "".
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

json::Value string_array(const std::vector<std::string_view>& items) {
  json::Value array = json::Value::array();
  for (auto item : items) array.push_back(std::string(item));
  return array;
}

// Reports a failure: a JSON error record on standard output, or the message on standard
// error.
ExitStatus fail(const ErrorRecord& record, bool json, const std::optional<Path>& input) {
  if (json) {
    print_record(build_error_record(record, input));
  } else {
    print_err("{}\n", record.message);
  }
  return EXIT_FAILED;
}

}  // namespace

ExitStatus run_detect(const DetectArgs& args) {
  // Two distinct failures come back from this call: an error means the file could not be read, and
  // an empty optional means it was read but not recognised.
  auto detected = formats::detect_file(args.path);
  if (!detected) {
    return fail({fmt::format("error reading {}: {}", display_path(args.path),
                             detected.error().text()),
                 ErrorCode::Unreadable},
                args.json, args.path);
  }
  if (!*detected) {
    return fail({fmt::format("unknown format: {}", display_path(args.path)),
                 ErrorCode::UnknownFormat},
                args.json, args.path);
  }
  const formats::Detection& d = **detected;
  if (args.json) {
    // JSON carries the lowercase category and confidence names, while the plain-text line uses the
    // display texts.
    json::Value payload = {{"input", absolute_path_text(args.path)},
                           {"format", std::string(d.format)},
                           {"mime", std::string(d.mime)},
                           {"category", std::string(category_text(d.family))},
                           {"confidence", std::string(confidence_text(d.method))}};
    print_record(build_ok_record(std::move(payload)));
  } else {
    // One tab-separated line: format, MIME type, family, detection method.
    print_out("{}\t{}\t{}\t{}\n", d.format, d.mime, formats::display_text(d.family),
              formats::display_text(d.method));
  }
  return EXIT_OK;
}

ExitStatus run_route(const RouteArgs& args) {
  // The registry is built afresh for each command and is only read here.
  er::EngineRegistry registry = er::build_registry();
  // A null result means there is no single route for the pair; chains are searched only after
  // that.
  const er::Route* route = er::find_route(registry, args.source, args.target);
  if (route == nullptr) {
    // The command shows single routes; a pair that only a chain converts is converted all the
    // same, so it is named as such rather than as unwired.
    const auto chain = std::find_if(registry.chains.begin(), registry.chains.end(), [&](const auto& c) {
      return c.source == args.source && c.target == args.target;
    });
    if (chain == registry.chains.end()) {
      print_err("no route for {} → {} (not yet wired)\n", args.source, args.target);
      return EXIT_FAILED;
    }
    print_out("{} → {}\tchain via {}: no single route; convert takes the two steps {} → {} → {}\n",
              args.source, args.target, chain->via, args.source, chain->via, args.target);
    if (chain->caveat) print_out("⚠ caveat: {}\n", *chain->caveat);
    return EXIT_OK;
  }
  // For a direct route the output is one tab-separated line, followed by optional caveat and
  // runtime lines.
  print_out("{} → {}\tengine={}\tclass={}\tfallback={}\tsmaller={}\n", args.source, args.target,
            er::display_text(route->engine), er::display_text(route->class_),
            er::display_text(route->fallback), route->smaller ? "true" : "false");
  if (route->caveat) print_out("⚠ caveat: {}\n", *route->caveat);
  if (route->runtime) print_out("needs runtime: {} (fetched on first use)\n", *route->runtime);
  return EXIT_OK;
}

ExitStatus run_info(const InfoArgs& args) {
  auto [light, heavy] = scheduler::default_concurrency();
  er::EngineRegistry registry = er::build_registry();
  // Only single routes are counted here; chains are not included in this number.
  std::size_t routes = registry.routes.size();
  if (args.json) {
    json::Value payload = {{"version", std::string(VERSION)},
                           {"concurrency", {{"light", light}, {"heavy", heavy}}},
                           {"routes", routes}};
    print_record(build_ok_record(std::move(payload)));
  } else {
    print_out("vantorix {}\n", VERSION);
    print_out("concurrency: light={} heavy={}\n", light, heavy);
    print_out("wired routes: {}\n", routes);
  }
  return EXIT_OK;
}

ExitStatus run_routes(const RoutesArgs& args) {
  er::EngineRegistry registry = er::build_registry();
  // (source, target) -> chain; string_view orders by unsigned bytes, a prefix first.
  std::map<std::pair<std::string_view, std::string_view>, bool> conversions;
  // Direct pairs go in first, and emplace never overwrites an existing key. A pair listed twice by
  // route_pairs therefore keeps a single entry.
  for (const auto& pair : er::route_pairs(registry)) conversions.emplace(pair, false);
  for (const auto& chain : registry.chains) {
    conversions.emplace(std::pair{chain.source, chain.target}, true);  // a direct route wins
  }
  if (args.json) {
    // One write per line: "[", one object per entry ("," on all but the last), "]".
    write_stdout("[\n");
    // The count-down decides the commas. With three entries, --left gives 2, 1, 0, so only the
    // first two lines end in ",".
    std::size_t left = conversions.size();
    for (const auto& [pair, chain] : conversions) {
      // Sources and targets are written into the JSON text as they are, without escaping.
      print_out("  {{\"source\":\"{}\",\"target\":\"{}\",\"chain\":{}}}{}\n", pair.first,
                pair.second, chain ? "true" : "false", --left > 0 ? "," : "");
    }
    write_stdout("]\n");
  } else {
    for (const auto& [pair, chain] : conversions) {
      print_out("{}\t{}\t{}\n", pair.first, pair.second, chain ? "chain" : "direct");
    }
    // The count goes to standard error so that standard output holds only the table.
    print_err("{} conversions\n", conversions.size());
  }
  return EXIT_OK;
}

ExitStatus run_targets(const TargetsArgs& args) {
  er::EngineRegistry registry = er::build_registry();
  std::vector<std::string_view> targets = er::targets_from(registry, args.source);
  // An unknown source and a source with no outgoing conversions both end here with NoRoute, and
  // the record carries no input path.
  if (targets.empty()) {
    return fail({fmt::format("no conversions wired from `{}`", args.source), ErrorCode::NoRoute},
                args.json, std::nullopt);
  }
  std::vector<std::string_view> smaller = er::smaller_targets_from(registry, args.source);
  std::vector<er::Intent> intents;
  // Intents are looked up only for a "pdf" source; for any other source the list stays empty and
  // is omitted from the text output.
  if (args.source == "pdf") intents = er::pdf_intents(registry);

  if (args.json) {
    json::Value intent_list = json::Value::array();
    for (const auto& intent : intents) {
      intent_list.push_back(
          {{"target", std::string(intent.target)}, {"intent", std::string(intent.intent)}});
    }
    json::Value payload = {{"source", args.source},
                           {"targets", string_array(targets)},
                           {"recommended", string_array(smaller)},
                           {"intents", std::move(intent_list)}};
    print_record(build_ok_record(std::move(payload)));
    return EXIT_OK;
  }
  print_out("{} → {}\n", args.source, join(targets, ", "));
  if (!smaller.empty()) print_out("recommended (smaller): {}\n", join(smaller, ", "));
  if (!intents.empty()) {
    print_out("intents:\n");
    for (const auto& intent : intents) {
      // The intent name is left-aligned and padded to 20 columns, so the arrows line up for names
      // up to that length.
      print_out("  {:<20} → {}\n", intent.intent, intent.target);
    }
  }
  return EXIT_OK;
}

}  // namespace vantorix::cli
