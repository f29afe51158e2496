// For the tests of what removes the leftovers of runs that no longer go on: the folders such
// runs leave where they worked, as each caller names them, and the names found there after.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantorix::platform::testing {

// The leases of the runs at work; they hold while this lives.
struct LeftWork {
  std::vector<Lease> held;
};

// Makes in `parent` a folder for each name, with a page a folder down. Those of `at_work` are
// held under a lease, as a run at work holds its own; those of `abandoned` are held by no one
// and have a folder closed to its owner inside, as an archive may leave one.
inline std::expected<LeftWork, std::string> leave_work_folders(const std::filesystem::path& parent,
                                                               const std::vector<std::string>& at_work,
                                                               const std::vector<std::string>& abandoned) {
  LeftWork left;
  for (const auto* names : {&at_work, &abandoned}) {
    for (const std::string& name : *names) {
      const std::filesystem::path folder = parent / name;
      std::filesystem::create_directories(folder / "entries" / "sub");
      std::ofstream(folder / "entries" / "sub" / "page.txt") << "a page";
      if (names == &abandoned) {
        ::chmod((folder / "entries").c_str(), 0);
        continue;
      }
      auto lease = Lease::take(folder);
      if (!lease) return std::unexpected(name + ": " + lease.error().text());
      left.held.push_back(std::move(*lease));
    }
  }
  return left;
}

// The names in `folder`, in order.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantorix::platform::testing
