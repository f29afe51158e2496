// The well-known places on the local disk: the per-user data folder with the preset
// database and the installed packs, and this process's private scratch folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/base.h"

namespace vantorix::paths {

// The data folder: VANTORIX_APP_DATA_DIR when set and not empty (used as it is), else the
// user's application-data folder joined with "Vantorix". Nothing is created or examined.
// Fails with not-found "could not resolve a home/data directory".
base::IoResult<std::filesystem::path> app_data_dir();

// `app_data_dir` joined with "vantorix.db"; creates nothing.
base::IoResult<std::filesystem::path> database_path();

// `app_data_dir` joined with "packs"; creates nothing.
base::IoResult<std::filesystem::path> packs_dir();

// The user's application-data folder: APPDATA when set (even empty), else XDG_DATA_HOME
// when it is an absolute path, else $HOME/.local/share; none when nothing is usable.
std::optional<std::filesystem::path> user_data_home();

// The user's temp folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// This process's private scratch folder "vantorix-{pid}-{nanos}-{attempt}" in the temp
// folder, mode 0700, made on first use and made anew when it has vanished. It exists when
// returned. Safe to call from many threads at once; never removed by this program.
base::IoResult<std::filesystem::path> scratch_dir();

// `scratch_dir` joined with `name`, or the temp folder joined with `name` when the scratch
// folder cannot be made. Creates nothing.
std::filesystem::path scratch_path(std::string_view name);

}  // namespace vantorix::paths
