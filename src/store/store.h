// The preset database: one SQLite file at schema version 4, opened per use, holding saved
// conversion recipes (presets) whose options are kept as a JSON text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "common/common.h"

struct sqlite3;

namespace vantorix::store {

// ---- conversion options and presets ------------------------------------------------

// The options of one conversion, shared with the engine runner.
using ConvertOptions = common::ConvertOptions;

// One saved recipe. `naming` and `out_dir` are kept for other programs that share the
// database; the empty text means none.
struct Preset {
  std::string name;  // compared byte for byte
  std::string target_fmt;
  ConvertOptions options;
  std::string naming;
  std::string out_dir;

  bool operator==(const Preset&) const = default;
};

// ---- errors --------------------------------------------------------------------------

struct StoreError {
  // A database failure with SQLite's own message (or one of the few texts of our own for a
  // bad path or a column value of the wrong type).
  struct Sqlite {
    int code = 0;  // the extended result code; 0 for failures found before SQLite was asked
    std::string message;
  };
  // A stored options text that cannot be read.
  struct Json {
    std::string message;
    std::size_t line = 0;  // from 1; 0 when the error has no position
    std::size_t column = 0;
  };
  // Creating the database file's folders failed.
  struct Io {
    base::IoError error;
  };

  // Out of line: GCC 12 at -O1 and above warns of an uninitialised string wherever it
  // inlines the variant's move into an expected, which it cannot prove to be otherwise.
  StoreError(std::variant<Sqlite, Json, Io> error);
  StoreError(const StoreError& other);
  StoreError(StoreError&& other) noexcept;
  StoreError& operator=(const StoreError& other);
  StoreError& operator=(StoreError&& other) noexcept;
  ~StoreError();

  std::variant<Sqlite, Json, Io> value;
};

// The carried error's own message; for Json "{message} at line {line} column {column}".
std::string fmt_store_error(const StoreError& error);

template <class T>
using StoreResult = std::expected<T, StoreError>;

// ---- the store -----------------------------------------------------------------------

// The open database: one connection, used by one thread at a time, closed when dropped.
class Store {
 public:
  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  sqlite3* connection() const { return db_; }

 private:
  friend StoreResult<Store> open_store(const std::filesystem::path& path);
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Opens (creating when missing, with its folders) the database at `path` and brings it to
// schema version 4. A path beginning with "file:" is an SQLite URI filename. Folders and
// the file that this call creates are private to the user (0700, 0600).
StoreResult<Store> open_store(const std::filesystem::path& path);

// ---- presets -------------------------------------------------------------------------

// The preset of exactly that name, or none.
StoreResult<std::optional<Preset>> get_preset(Store& store, std::string_view name);
// Inserts, or replaces every column of the preset of the same name.
StoreResult<void> save_preset(Store& store, const Preset& preset);
// Every preset, in ascending byte order of the name; one unreadable row fails the list.
StoreResult<std::vector<Preset>> list_presets(Store& store);
// Whether a preset of that name was deleted.
StoreResult<bool> delete_preset(Store& store, std::string_view name);

}  // namespace vantorix::store
