// The `bundle build` and `bundle verify` sub-commands.
#include "cli.h"

namespace vantorix::cli {

ExitStatus run_bundle(BundleCommand /*command*/) { return not_built("bundle", false); }

}  // namespace vantorix::cli
