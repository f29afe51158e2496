// The `preset save`, `preset list` and `preset delete` sub-commands.
#include "cli.h"

namespace vantorix::cli {

ExitStatus run_preset(PresetCommand command, const std::optional<Path>& /*db*/) {
  bool json = false;
  if (auto* list = std::get_if<PresetListArgs>(&command.command)) json = list->json;
  return not_built("preset", json);
}

}  // namespace vantorix::cli
