// Internal: how a path splits into folder, stem and extension for output and staging names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorix::common::detail {

struct NameParts {
  std::filesystem::path folder;  // empty for a bare file name
  bool has_folder = false;       // false for a root or an empty path
  std::string stem;              // "output" when there is none or it is not UTF-8
  std::optional<std::string> extension;  // absent without a dot or when not UTF-8
};

NameParts split_name(const std::filesystem::path& path);

// "stem (i).ext", or "stem (i)" without an extension, in the path's folder.
std::filesystem::path numbered_candidate(const NameParts& parts, std::uint32_t i);

}  // namespace vantorix::common::detail
