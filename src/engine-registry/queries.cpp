/*
 * Answers read-only questions about a built registry: the direct route for a pair, every direct
 * pair, the targets reachable from a source, the targets marked smaller, and a labelled intent for
 * each target reachable from pdf. Each answer comes from a linear scan of the route table, and of
 * the chain list where chains count. Target lists pass through sort_unique, so they come back
 * sorted byte-wise with no duplicates.
 */
#include <algorithm>

#include "engine-registry/chains.h"

namespace vantorix::engine_registry {
namespace {

// The first label group that lists the target wins, by exact, case-sensitive match. For example,
// jpeg gives rasterize, and epub, which no group lists, falls back to convert.
std::string_view pdf_intent_of(std::string_view target) {
  struct Label {
    std::initializer_list<std::string_view> targets;
    std::string_view intent;
  };
  static const Label kLabels[] = {
      {{"png", "jpg", "jpeg", "bmp", "gif", "tiff", "webp"}, "rasterize"},
      {{"docx", "odt", "rtf"}, "reflow to editable"},
      {{"svg"}, "vectorize"},
      {{"txt"}, "extract text"},
      {{"searchable-pdf"}, "OCR (searchable PDF)"},
      {{"pdfa"}, "archive (PDF/A)"},
      {{"cbz"}, "comic book"},
      {{"mp3", "wav"}, "read aloud (AI)"},
  };
  for (const Label& label : kLabels) {
    if (std::find(label.targets.begin(), label.targets.end(), target) != label.targets.end()) {
      return label.intent;
    }
  }
  return "convert";
}

}  // namespace

// Searches direct routes only, in table order, so the first route for a pair wins and chains are
// never returned. The pointer stays valid while registry.routes is unchanged.
const Route* find_route(const EngineRegistry& registry, std::string_view source,
                        std::string_view target) {
  for (const Route& r : registry.routes) {
    if (r.source == source && r.target == target) return &r;
  }
  return nullptr;
}

// One pair per direct route, in table order, with duplicates kept and chains left out.
std::vector<std::pair<std::string_view, std::string_view>> route_pairs(
    const EngineRegistry& registry) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(registry.routes.size());
  for (const Route& r : registry.routes) pairs.emplace_back(r.source, r.target);
  return pairs;
}

// Chains count here, so a target reachable only through an intermediate format is still listed.
std::vector<std::string_view> targets_from(const EngineRegistry& registry,
                                           std::string_view source) {
  std::vector<std::string_view> targets;
  for (const Route& r : registry.routes) {
    if (r.source == source) targets.push_back(r.target);
  }
  for (const ChainRoute& c : registry.chains) {
    if (c.source == source) targets.push_back(c.target);
  }
  sort_unique(targets);
  return targets;
}

// Only direct routes with the smaller flag count; a chain is never listed as smaller.
std::vector<std::string_view> smaller_targets_from(const EngineRegistry& registry,
                                                   std::string_view source) {
  std::vector<std::string_view> targets;
  for (const Route& r : registry.routes) {
    if (r.source == source && r.smaller) targets.push_back(r.target);
  }
  sort_unique(targets);
  return targets;
}

std::vector<Intent> pdf_intents(const EngineRegistry& registry) {
  std::vector<Intent> intents;
  // Intents follow the sorted order of targets_from, so chain targets of pdf get labels too.
  for (std::string_view target : targets_from(registry, "pdf")) {
    intents.push_back(Intent{target, pdf_intent_of(target)});
  }
  return intents;
}

}  // namespace vantorix::engine_registry
