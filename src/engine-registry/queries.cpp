#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {
const Route* find_route(const EngineRegistry&, std::string_view, std::string_view) {
  return nullptr;
}
std::vector<std::pair<std::string_view, std::string_view>> route_pairs(const EngineRegistry&) {
  return {};
}
std::vector<std::string_view> targets_from(const EngineRegistry&, std::string_view) { return {}; }
std::vector<std::string_view> smaller_targets_from(const EngineRegistry&, std::string_view) {
  return {};
}
std::vector<Intent> pdf_intents(const EngineRegistry&) { return {}; }
}  // namespace vantorix::engine_registry
