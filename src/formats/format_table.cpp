#include "formats/formats.h"

namespace vantorix::formats {
const std::array<FormatRow, FORMAT_TABLE_SIZE> FORMAT_TABLE{};
std::string_view display_text(FormatFamily) { return {}; }
std::string_view display_text(DetectMethod) { return {}; }
std::optional<FormatRow> format_for_extension(std::string_view) { return std::nullopt; }
}  // namespace vantorix::formats
