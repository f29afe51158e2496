// Opening the database and bringing its schema to version 4.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/base.h"
#include "platform/platform.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantorix::store {
namespace {

constexpr std::int64_t SCHEMA_VERSION = 4;

constexpr const char* CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS presets ("
    "name TEXT PRIMARY KEY, "
    "target_fmt TEXT NOT NULL, "
    "options TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS watch_folders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path TEXT NOT NULL, "
    "preset TEXT NOT NULL, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "UNIQUE(path, preset));"
    "CREATE TABLE IF NOT EXISTS jobs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "created_at INTEGER NOT NULL, "
    "input TEXT NOT NULL, "
    "source_fmt TEXT NOT NULL, "
    "target_fmt TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "output TEXT, "
    "input_bytes INTEGER, "
    "output_bytes INTEGER, "
    "error TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_jobs_created_at ON jobs(created_at);";

struct ColumnStep {
  const char* table;
  const char* column;
  const char* declaration;
  std::int64_t added_in;  // the schema version that brought the column
};

// The columns added after the tables were first made, in the order they are appended.
constexpr ColumnStep LATER_COLUMNS[] = {
    {"watch_folders", "recursive", "INTEGER NOT NULL DEFAULT 0", 2},
    {"watch_folders", "includes", "TEXT NOT NULL DEFAULT ''", 2},
    {"presets", "naming", "TEXT NOT NULL DEFAULT ''", 3},
    {"presets", "out_dir", "TEXT NOT NULL DEFAULT ''", 3},
    {"jobs", "input_sha256", "TEXT", 4},
    {"jobs", "output_sha256", "TEXT", 4},
};

// A file at version v lacks the columns added in later versions; a file from a newer
// schema than ours is left as it is.
bool version_lacks(std::int64_t version, const ColumnStep& step) {
  if (version > SCHEMA_VERSION) return false;
  return version < step.added_in;
}

sqlite::Result<std::int64_t> read_schema_version(sqlite3* db) {
  auto statement = sqlite::Statement::prepare(db, "PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  return sqlite::query_int64(*statement);
}

sqlite::Result<void> ensure_column(sqlite3* db, const ColumnStep& step) {
  auto statement = sqlite::Statement::prepare(
      db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, step.table); !bound) return bound;
  if (auto bound = statement->bind_text(2, step.column); !bound) return bound;
  auto count = sqlite::query_int64(*statement);
  if (!count) return std::unexpected(count.error());
  if (*count != 0) return {};
  // The three names are fixed texts of this file, never outside input.
  auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, step.column,
                         step.declaration);
  return sqlite::execute_batch(db, sql.c_str());
}

// The work inside the write transaction; any failure is rolled back by the caller.
sqlite::Result<void> migrate_locked(sqlite3* db, std::int64_t version) {
  if (auto created = sqlite::execute_batch(db, CREATE_SCHEMA); !created) return created;
  for (const auto& step : LATER_COLUMNS) {
    if (!version_lacks(version, step)) continue;
    if (auto added = ensure_column(db, step); !added) return added;
  }
  return sqlite::execute_batch(db, "PRAGMA user_version=4");
}

sqlite::Result<void> migrate_schema(sqlite3* db) {
  auto version = read_schema_version(db);
  if (!version) return std::unexpected(version.error());
  // A current file is only read: no transaction, no write.
  if (*version == SCHEMA_VERSION) return {};
  if (auto begun = sqlite::execute_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
  // Another process may have migrated the file while we waited for the write lock.
  auto locked_version = read_schema_version(db);
  sqlite::Result<void> done =
      !locked_version                     ? std::unexpected(locked_version.error())
      : *locked_version == SCHEMA_VERSION ? sqlite::Result<void>()
                                          : migrate_locked(db, *locked_version);
  if (!done) {
    sqlite::execute_batch(db, "ROLLBACK");  // its own failure changes nothing for the caller
    return done;
  }
  return sqlite::execute_batch(db, "COMMIT");
}

StoreError sqlite_error(sqlite::Error error) { return StoreError{std::move(error)}; }

StoreError own_error(std::string message) {
  return StoreError{StoreError::Sqlite{0, std::move(message)}};
}

bool is_uri_or_special(const std::string& path) {
  return path.empty() || path.starts_with("file:") || path == ":memory:";
}

// The database holds presets whose options may carry an archive password, so a database
// file that opening creates is the user's alone, whichever way it is named (a "file:" URI
// names it only once SQLite has read the URI). A VFS over the default one makes the main
// database file empty with mode 0600 just before SQLite opens it; SQLite itself would make
// it readable by everyone, and its journal files take the database file's mode.
constexpr const char* kPrivateVfs = "vantorix-private-files";

sqlite3_vfs* default_vfs = nullptr;  // set once, with the private VFS

int open_private(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                 int* out_flags) {
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    // Any failure (the file exists, the folder refuses it) is left for SQLite to report.
  }
  return default_vfs->xOpen(vfs, name, file, flags, out_flags);
}

// The private VFS: the default one with its open step wrapped; registered once.
const char* private_vfs_name() {
  static const bool registered = [] {
    default_vfs = sqlite3_vfs_find(nullptr);
    if (default_vfs == nullptr) return false;
    static sqlite3_vfs vfs = *default_vfs;
    vfs.zName = kPrivateVfs;
    vfs.pNext = nullptr;
    vfs.xOpen = open_private;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kPrivateVfs : nullptr;
}

}  // namespace

Store::Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Store::~Store() { sqlite3_close_v2(db_); }

StoreResult<Store> open_store(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A NUL would cut the path short for the OS; nothing is made for a path SQLite refuses.
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(own_error(fmt::format("nul byte found in provided data at position: {}", nul)));
  }
  // SQLite reads a "file:" name as a URI whose folders are its own business.
  const bool plain_file = !is_uri_or_special(text);
  if (plain_file && path.has_parent_path()) {
    if (auto made = platform::create_private_dirs(path.parent_path()); !made) {
      return std::unexpected(StoreError{StoreError::Io{made.error()}});
    }
  }
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(own_error(fmt::format("Invalid path: {}", base::display_path(path))));
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(text.c_str(), &raw, flags, private_vfs_name());
  if (raw == nullptr) {
    return std::unexpected(own_error(sqlite3_errstr(rc)));
  }
  Store store(raw);  // closes the connection on every failure below
  if (rc != SQLITE_OK) {
    auto error = sqlite::last_error(raw);
    if ((rc & 0xff) == SQLITE_CANTOPEN) error.message = fmt::format("{}: {}", error.message, text);
    return std::unexpected(sqlite_error(std::move(error)));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) {
    return std::unexpected(sqlite_error(sqlite::last_error(raw)));
  }
  if (auto migrated = migrate_schema(raw); !migrated) {
    return std::unexpected(sqlite_error(migrated.error()));
  }
  return store;
}

}  // namespace vantorix::store
