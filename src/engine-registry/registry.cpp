#include <algorithm>

#include "engine-registry/chains.h"

namespace vantorix::engine_registry {

void sort_unique(std::vector<std::string_view>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

namespace {

bool engine_in(Engine engine, EngineSet engines) {
  return std::find(engines.begin(), engines.end(), engine) != engines.end();
}

// Sorted distinct targets of the routes from `source` by one of `engines`, filtered.
template <class Keep>
std::vector<std::string_view> targets_by(const std::vector<Route>& routes, std::string_view source,
                                         EngineSet engines, Keep keep) {
  std::vector<std::string_view> ids;
  for (const Route& r : routes) {
    if (r.source == source && engine_in(r.engine, engines) && keep(r.target)) {
      ids.push_back(r.target);
    }
  }
  sort_unique(ids);
  return ids;
}

constexpr std::string_view kReadAloudCaveat =
    "Only the words are read aloud. Layout, images and tables are left out.";
constexpr std::string_view kFirstPageCaveat = "Only the first page is converted.";

}  // namespace

std::vector<std::string_view> sources_with_route_to(const std::vector<Route>& routes,
                                                    std::string_view target, EngineSet engines) {
  std::vector<std::string_view> ids;
  for (const Route& r : routes) {
    if (r.target == target && r.source != target && engine_in(r.engine, engines)) {
      ids.push_back(r.source);
    }
  }
  sort_unique(ids);
  return ids;
}

std::vector<std::string_view> ai_targets_from(const std::vector<Route>& routes,
                                              std::string_view source) {
  std::vector<std::string_view> ids;
  for (const Route& r : routes) {
    if (r.source == source && is_ai_engine(r.engine)) ids.push_back(r.target);
  }
  sort_unique(ids);
  return ids;
}

void add_chain(const PairIndex& direct, ChainList& list, std::string_view source,
               std::string_view via, std::string_view target,
               std::optional<std::string_view> caveat) {
  if (source == target) return;
  if (direct.contains({source, target})) return;
  // The first pass that offers a pair keeps it, whatever its intermediate format.
  if (!list.pairs.emplace(source, target).second) return;
  list.chains.push_back(ChainRoute{source, target, via, caveat});
}

namespace {

EngineRegistry registry_of(std::vector<Route> table) {
  EngineRegistry registry;
  registry.routes = std::move(table);
  const std::vector<Route>& routes = registry.routes;

  PairIndex direct;
  direct.reserve(routes.size());
  for (const Route& r : routes) direct.emplace(r.source, r.target);

  ChainList list;
  auto pass = [&](const std::vector<std::string_view>& sources, std::string_view via,
                  const std::vector<std::string_view>& targets,
                  std::optional<std::string_view> caveat) {
    for (std::string_view s : sources) {
      for (std::string_view d : targets) add_chain(direct, list, s, via, d, caveat);
    }
  };
  auto any_target = [](std::string_view) { return true; };

  // Documents read aloud: text first, then speech.
  pass(sources_with_route_to(routes, "txt", {Engine::Pandoc, Engine::Poppler}), "txt",
       ai_targets_from(routes, "txt"), kReadAloudCaveat);
  // Pictures into the AI image operations through png.
  pass(sources_with_route_to(routes, "png",
                             {Engine::Libvips, Engine::ImageMagick, Engine::LibRaw,
                              Engine::Libheif, Engine::Dcmtk}),
       "png", ai_targets_from(routes, "png"), std::nullopt);
  // Raw, DICOM and SVG into every raster format png reaches (icons excluded).
  pass(sources_with_route_to(routes, "png", {Engine::Resvg, Engine::LibRaw, Engine::Dcmtk}), "png",
       targets_by(routes, "png", {Engine::Libvips, Engine::ImageMagick, Engine::Libheif},
                  [](std::string_view d) { return d != "ico" && d != "icns"; }),
       std::nullopt);
  // Audio and video into the AI audio operations through wav.
  pass(sources_with_route_to(routes, "wav", {Engine::Ffmpeg}), "wav",
       ai_targets_from(routes, "wav"), std::nullopt);
  // Kindle books into the document formats through epub.
  pass(sources_with_route_to(routes, "epub", {Engine::Mobitool}), "epub",
       targets_by(routes, "epub", {Engine::Pandoc}, any_target), std::nullopt);
  // Text documents into the legacy word format through docx.
  pass(sources_with_route_to(routes, "docx", {Engine::Pandoc}), "docx", {"doc"}, std::nullopt);
  // Office documents into pictures through pdf.
  pass(sources_with_route_to(routes, "pdf", {Engine::LibreOffice}), "pdf",
       targets_by(routes, "pdf", {Engine::Poppler},
                  [](std::string_view d) { return d == "png" || d == "jpg" || d == "tiff"; }),
       kFirstPageCaveat);
  registry.chains = std::move(list.chains);
  return registry;
}

}  // namespace

EngineRegistry build_registry() { return registry_of(build_route_table()); }

// Both built once, thread-safe, and never destroyed: nothing is left to free at exit.
const EngineRegistry& ProcessRegistry::get() const {
  static const EngineRegistry& registry = *new EngineRegistry(registry_of(direct_routes()));
  return registry;
}

const std::vector<Route>& ProcessRegistry::direct_routes() const {
  static const std::vector<Route>& routes = *new std::vector<Route>(build_route_table());
  return routes;
}

}  // namespace vantorix::engine_registry
