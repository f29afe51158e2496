/*
 * Works out file extensions and the path a conversion writes to. An extension is whatever follows
 * the last dot of the file name, unless that dot starts the name. resolve_output_path treats a
 * request as a folder when it ends in a slash or backslash, or names an existing directory. In a
 * folder, the input's stem gets the new extension; any other request gets the extension added only
 * when it has none.
 */
#include "orchestrator/conversion_steps.h"

#include <system_error>

#include "base/base.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name such as .bashrc has its only dot at 0, so it has no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

fs::path with_extension_replaced(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  if (name.empty()) return path;
  std::string stem = name;
  if (file_extension(path)) stem = name.substr(0, name.rfind('.'));
  stem.push_back('.');
  stem.append(extension);
  fs::path result = path;
  result.replace_filename(stem);
  return result;
}

// The file name without its extension; the whole name when it has none.
static std::string file_stem(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!file_extension(path)) return name;
  return name.substr(0, name.rfind('.'));
}

fs::path resolve_output_path(fs::path requested, const fs::path& input, std::string_view extension) {
  const std::string text = requested.native();
  bool is_folder = base::is_valid_utf8(text) && !text.empty() && (text.back() == '/' || text.back() == '\\');
  if (!is_folder) {
    std::error_code ec;
    is_folder = fs::is_directory(requested, ec);
  }
  if (is_folder) {
    // The stem is treated as a file name of its own: photo.2024.heic gives photo.jpg.
    const std::string stem = file_stem(input);
    return requested / with_extension_replaced(fs::path(stem), extension);
  }
  // For a jpg conversion, out becomes out.jpg, but out.png stays exactly as asked.
  if (file_extension(requested)) return requested;
  std::string suffix = ".";
  suffix.append(extension);
  fs::path result = requested;
  result += suffix;
  return result;
}

}  // namespace vantorix::orchestrator
