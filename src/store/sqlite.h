// A thin owning layer over SQLite's C interface: statements are finalised when dropped and
// every failure carries the connection's message at the moment it happened.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"

namespace vantorix::store::sqlite {

using Error = StoreError::Sqlite;

template <class T>
using Result = std::expected<T, Error>;

// The connection's last error.
Error last_error(sqlite3* db);

// A prepared statement, finalised when dropped.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  // Binds parameter `index` (from 1) to a copy of `text`.
  Result<void> bind_text(int index, std::string_view text);
  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Runs one or more statements that return no rows.
Result<void> execute_batch(sqlite3* db, const char* sql);

// Runs the statement, which must yield a row, and reads its first column as an integer.
Result<std::int64_t> query_int64(Statement& statement);

}  // namespace vantorix::store::sqlite
