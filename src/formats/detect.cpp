#include "formats/formats.h"

namespace vantorix::formats {
std::optional<Detection> detect_bytes(std::string_view, std::optional<std::string_view>) {
  return std::nullopt;
}
base::IoResult<std::optional<Detection>> detect_file(const std::filesystem::path&) {
  return std::optional<Detection>{};
}
}  // namespace vantorix::formats
