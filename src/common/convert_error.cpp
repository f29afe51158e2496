#include <fmt/format.h>

#include "common/common.h"
#include "engine-registry/engine_registry.h"

namespace vantorix::common {

std::string display_convert_error(const ConvertError& error) {
  return std::visit(
      base::Overloaded{
          // The detail is the engine's own error output: its lines stay lines, but nothing
          // else in it may drive the terminal of whoever reads the message.
          [](const ConvertError::EngineFailed& e) {
            return fmt::format("engine `{}` exited with status {}: {}", e.engine, e.status,
                               base::escape_controls(e.detail, base::LineFeeds::Keep));
          },
          [](const ConvertError::Canceled&) { return std::string("job was canceled"); },
          [](const ConvertError::Timeout& e) {
            return fmt::format("engine timed out after {}", base::duration_text(e.after));
          },
          [](const ConvertError::Io& e) { return e.error.text(); },
      },
      error.value);
}

std::string format_exit_failure(std::string_view program) {
  return fmt::format("{} exited unsuccessfully", program);
}

ConvertError skipped_output_error(const engine_registry::Route& route) {
  return ConvertError{ConvertError::EngineFailed{
      std::string(engine_registry::display_text(route.engine)), "output skipped by collision policy", 0}};
}

}  // namespace vantorix::common
