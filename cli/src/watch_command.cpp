// The `watch` sub-command.
#include "cli.h"

namespace vantorix::cli {

ExitStatus run_watch(WatchArgs /*args*/, const std::optional<Path>& /*db*/) {
  return not_built("watch", false);
}

}  // namespace vantorix::cli
