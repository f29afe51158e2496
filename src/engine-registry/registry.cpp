#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {
EngineRegistry build_registry() { return {build_route_table(), {}}; }
const EngineRegistry& ProcessRegistry::get() const {
  static const EngineRegistry registry = build_registry();
  return registry;
}
}  // namespace vantorix::engine_registry
