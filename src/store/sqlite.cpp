/*
 * Wraps SQLite calls so that each failure becomes an Error holding the extended code and the
 * connection's message, read right after the failing call. `prepare` yields an owning Statement,
 * which `bind_text`, `step` and `query_int64` then use together with the connection it was
 * prepared on.
 */
#include "store/sqlite.h"

namespace vantorix::store::sqlite {

Error last_error(sqlite3* db) {
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled and any text after it is ignored. On failure
  // `stmt` may still be null, and finalising null does nothing.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db));
  }
  return Statement(db, stmt);
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // A zero-length text still gets a non-null pointer, so it is stored as '' and not NULL.
  static constexpr char empty[] = "";
  const char* data = text.empty() ? empty : text.data();
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(last_error(db_));
  }
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::unexpected(last_error(db_));
  }
}

Result<void> execute_batch(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  return {};
}

Result<std::int64_t> query_int64(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error{SQLITE_DONE, "query returned no rows"});
  // Rows after the first are left unread, and a NULL in the first column reads as 0.
  return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace vantorix::store::sqlite
