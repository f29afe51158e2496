// Internal: how a path splits into folder, stem and extension for output and staging names,
// and the search for a free output name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// Whether something stands at `path` that stat reaches (a link to nothing does not count).
bool can_read_metadata(const std::filesystem::path& path);

// The names an output at `path` may take, in order: `path` itself, then "stem (1).ext",
// "stem (2).ext", ... Each is offered only when nothing stands there at that moment.
class FreeNames {
 public:
  explicit FreeNames(std::filesystem::path path) : path_(std::move(path)) {}
  // The next free name; none once every number has been passed.
  std::optional<std::filesystem::path> next();

 private:
  std::filesystem::path path_;
  std::optional<NameParts> parts_;  // split on the first numbered name
  std::uint32_t number_ = 0;        // 0: `path_` itself
};

}  // namespace vantorix::common::detail
