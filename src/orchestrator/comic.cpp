#include <fmt/format.h>

#include "orchestrator/internal.h"

namespace vantorix::orchestrator {

ConvertOutcome convert_comic(std::string_view format, std::string_view target,
                             const std::filesystem::path&, const std::filesystem::path&,
                             common::CollisionPolicy, const common::ConvertOptions&,
                             const std::filesystem::path&, const scheduler::CancelFlag&,
                             const ArchiveSink&) {
  return std::unexpected(fmt::format(
      "comic conversions ({} \u2192 {}) are not available in this version", format, target));
}

}  // namespace vantorix::orchestrator
