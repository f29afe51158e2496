#include <cstdlib>

#include "base/base.h"
#include "paths/paths.h"

namespace vantorix::paths {
namespace {

// An environment variable's value as the platform gives it (bytes, not converted).
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> non_empty_env_path(const char* name) {
  auto value = env_path(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> user_data_home() {
  // APPDATA keeps its meaning when set, even empty, so a user can point it anywhere.
  if (auto appdata = env_path("APPDATA")) return appdata;
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = non_empty_env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = non_empty_env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

base::IoResult<std::filesystem::path> app_data_dir() {
  if (auto dir = non_empty_env_path("VANTORIX_APP_DATA_DIR")) return *dir;
  if (auto home = user_data_home()) return *home / "Vantorix";
  return std::unexpected(base::IoError::custom(base::IoErrorKind::NotFound,
                                               "could not resolve a home/data directory"));
}

base::IoResult<std::filesystem::path> database_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "vantorix.db";
}

base::IoResult<std::filesystem::path> packs_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "packs";
}

std::filesystem::path temp_dir() {
  if (auto dir = non_empty_env_path("TMPDIR")) return *dir;
  return "/tmp";
}

}  // namespace vantorix::paths
