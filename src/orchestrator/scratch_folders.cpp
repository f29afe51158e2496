// The private folders of a flow's intermediate files in the scratch folder, and the removal
// of those that runs killed outright left in theirs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "orchestrator/conversion_steps.h"
#include "paths/paths.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

// The flows whose folders are made here, as their names begin.
constexpr std::array<std::string_view, 3> kFlowFolderPrefixes = {"mc-comic-", "mc-chain-", "mc-recompress-"};

// Whether `name` is that of a program's scratch folder, "vantorix-{pid}-{nanos}-{attempt}".
bool is_scratch_folder_name(std::string_view name) {
  if (!name.starts_with("vantorix-")) return false;
  name.remove_prefix(std::string_view("vantorix-").size());
  int numbers = 0;
  while (!name.empty()) {
    const std::size_t dash = name.find('-');
    const std::string_view number = name.substr(0, dash);
    if (number.empty() || number.size() > 10 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++numbers;
    if (dash == std::string_view::npos) break;
    name.remove_prefix(dash + 1);
  }
  return numbers == 3;
}

// Removes, once in this program's life, the flow folders that runs killed outright left in
// their scratch folders in the temp folder (the scratch folders themselves stay) and in the
// temp folder itself, where a run without a scratch folder made them.
void remove_flow_folders_of_ended_runs() {
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path temp = paths::temp_dir();
    std::vector<fs::path> parents = {temp};
    std::error_code ec;
    for (fs::directory_iterator entries(temp, ec), end; !ec && entries != end; entries.increment(ec)) {
      struct stat info {};
      // Only a folder of this user's itself, never one a link leads to.
      if (is_scratch_folder_name(entries->path().filename().native()) &&
          ::lstat(entries->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
        parents.push_back(entries->path());
      }
    }
    for (const fs::path& parent : parents) {
      for (std::string_view prefix : kFlowFolderPrefixes) platform::remove_abandoned_marked_folders(parent, prefix);
    }
  });
}

}  // namespace

base::IoResult<platform::MarkedFolder> make_flow_folder(std::string_view flow) {
  remove_flow_folders_of_ended_runs();
  const fs::path folder = unique_scratch_path(flow, std::nullopt);
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(base::IoError::from_error_code(ec));
  return platform::MarkedFolder::make_named(folder);
}

}  // namespace vantorix::orchestrator
