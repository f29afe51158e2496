// Listing the folders the wrapper programs fill: what an archive unpacked to, or the pages a
// PDF was split into. Links are never followed out of them.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/flow_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

bool component_less(const fs::path& a, const fs::path& b) {
  return a.native() < b.native();
}

bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), component_less);
}

// The folders below are listed once this one is closed, so that a listing holds one folder
// open whatever the depth.
StepResult append_entries(const fs::path& folder, const FolderListing& how,
                          std::vector<fs::path>& entries, bool top) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return std::unexpected(fmt::format("reading {}: {}", base::display_path(folder),
                                       base::io_error_text(ec)));
  }
  std::vector<fs::path> below;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    fs::path entry = folder / it->path().filename();
    // Such a folder may go while it is listed: its work ended.
    const bool skipped_if_folder =
        top && how.skip_top_folder != nullptr && how.skip_top_folder(entry.filename().string());
    if (!how.recursive && !how.regular_files_only && !skipped_if_folder) {
      entries.push_back(std::move(entry));
      continue;
    }
    // The entry itself, never what a link points to.
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) {
      // An entry that cannot be looked at is no regular file; a full listing cannot skip it.
      if (how.regular_files_only || skipped_if_folder) continue;
      return std::unexpected(base::io_error_text(status_ec));
    }
    if (skipped_if_folder && fs::is_directory(status)) continue;
    if (how.recursive && fs::is_directory(status)) {
      below.push_back(std::move(entry));
    } else if (!how.regular_files_only || fs::is_regular_file(status)) {
      entries.push_back(std::move(entry));
    }
  }
  if (ec) return std::unexpected(base::io_error_text(ec));
  it = fs::directory_iterator();
  for (const fs::path& next : below) {
    if (auto listed = append_entries(next, how, entries, false); !listed) return listed;
  }
  return {};
}

}  // namespace

StepResult list_folder(const fs::path& folder, const FolderListing& how,
                       std::vector<fs::path>& entries) {
  const std::size_t first_new = entries.size();
  if (auto listed = append_entries(folder, how, entries, true); !listed) return listed;
  const auto added = entries.begin() + static_cast<std::ptrdiff_t>(first_new);
  switch (how.order) {
    case FolderListing::Order::Path:
      std::stable_sort(added, entries.end(), path_less);
      break;
    case FolderListing::Order::Natural:
      std::stable_sort(added, entries.end(), natural_less);
      break;
  }
  return {};
}

}  // namespace vantorix::orchestrator
