// The `batch` sub-command.
#include "cli.h"

namespace vantorix::cli {

ExitStatus run_batch(BatchArgs args, const std::optional<Path>& /*db*/) {
  return not_built("batch", args.json);
}

}  // namespace vantorix::cli
