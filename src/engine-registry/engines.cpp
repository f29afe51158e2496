#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {
std::string_view display_text(Engine) { return {}; }
std::string_view display_text(RouteWeight) { return {}; }
std::string display_text(std::optional<Engine>) { return {}; }
}  // namespace vantorix::engine_registry
