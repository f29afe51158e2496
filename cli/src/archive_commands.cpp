// The `extract`, `create` and `recompress` sub-commands.
#include "cli.h"

namespace vantorix::cli {

ExitStatus run_extract(ExtractArgs /*args*/) { return not_built("extract", false); }
ExitStatus run_create(CreateArgs /*args*/) { return not_built("create", false); }
ExitStatus run_recompress(RecompressArgs /*args*/) { return not_built("recompress", false); }

}  // namespace vantorix::cli
