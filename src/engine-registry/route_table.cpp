#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {
std::vector<Route> build_route_table() { return {}; }
}  // namespace vantorix::engine_registry
