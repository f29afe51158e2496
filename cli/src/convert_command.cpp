// The `convert` sub-command.
#include "cli.h"

namespace vantorix::cli {

ExitStatus run_convert(ConvertArgs args, const std::optional<Path>& /*db*/) {
  return not_built("convert", args.json);
}

}  // namespace vantorix::cli
