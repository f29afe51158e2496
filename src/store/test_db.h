// Test helpers: build database files by hand and look inside them with raw SQLite calls,
// apart from the code under test.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/options_text.h"
#include "store/store.h"

// Readable failure output for the store's records.
namespace vantorix::common {
inline void PrintTo(const ConvertOptions& options, std::ostream* os) {
  *os << store::write_options_text(options)
      << (options.timeout ? fmt::format(" timeout {}ns", options.timeout->count()) : "");
}
}  // namespace vantorix::common

namespace vantorix::store {

inline void PrintTo(const Preset& p, std::ostream* os) {
  *os << fmt::format("Preset{{name={:?}, target_fmt={:?}, naming={:?}, out_dir={:?}, options=",
                     p.name, p.target_fmt, p.naming, p.out_dir);
  PrintTo(p.options, os);
  *os << "}";
}

}  // namespace vantorix::store

namespace vantorix::store::testing {

namespace fs = std::filesystem;

// A fresh folder in the temp folder, removed when dropped.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag) {
    path_ = fs::temp_directory_path() / fmt::format("vantorix-store-test-{}-{}", tag, ::getpid());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A raw connection for making fixtures and checking results.
class RawDb {
 public:
  explicit RawDb(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "");
    }
    sqlite3_free(message);
  }

  // The first column of every row of `sql`, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return values;
  }

  std::vector<std::string> columns_of(const std::string& table) {
    return column(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  }
  std::string user_version() { return column("PRAGMA user_version").at(0); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The columns each table has when made at the first schema, before any later column.
inline constexpr const char* FIRST_PRESETS =
    "CREATE TABLE presets (name TEXT PRIMARY KEY, target_fmt TEXT NOT NULL, "
    "options TEXT NOT NULL);";
inline constexpr const char* FIRST_WATCH_FOLDERS =
    "CREATE TABLE watch_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, "
    "preset TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, UNIQUE(path, preset));";
inline constexpr const char* FIRST_JOBS =
    "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, "
    "input TEXT NOT NULL, source_fmt TEXT NOT NULL, target_fmt TEXT NOT NULL, "
    "status TEXT NOT NULL, output TEXT, input_bytes INTEGER, output_bytes INTEGER, error TEXT);";

}  // namespace vantorix::store::testing
