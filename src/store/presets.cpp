// Reading and writing presets.
#include <array>

#include <fmt/format.h>

#include "base/base.h"
#include "store/options_text.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantorix::store {
namespace {

constexpr std::array<const char*, 5> PRESET_COLUMNS = {"name", "target_fmt", "options",
                                                        "naming", "out_dir"};

StoreError sqlite_error(sqlite::Error error) { return StoreError{std::move(error)}; }

// Describes the first bad sequence of a text that is not valid UTF-8: where it starts, and
// how many bytes make it up or that it is cut off by the end of the text.
std::string utf8_error_text(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead < 0x80) need = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead == 0xE0) need = 3, lo = 0xA0;
    else if (lead == 0xED) need = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) need = 3;
    else if (lead == 0xF0) need = 4, lo = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
    else if (lead == 0xF4) need = 4, hi = 0x8F;
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t j = 1; j < need; ++j) {
      if (i + j >= bytes.size()) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      const unsigned char b = byte(i + j);
      if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
      }
    }
    i += need;
  }
  return "invalid utf-8";
}

StoreResult<std::string> read_text_column(sqlite::Statement& statement, int index) {
  sqlite3_stmt* stmt = statement.get();
  const char* type_name = nullptr;
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_TEXT: break;
    case SQLITE_NULL: type_name = "Null"; break;
    case SQLITE_INTEGER: type_name = "Integer"; break;
    case SQLITE_FLOAT: type_name = "Real"; break;
    default: type_name = "Blob"; break;
  }
  if (type_name != nullptr) {
    return std::unexpected(StoreError{StoreError::Sqlite{
        SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}", type_name,
                                     index, PRESET_COLUMNS[static_cast<std::size_t>(index)])}});
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  std::string text(data == nullptr ? "" : data,
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(StoreError{StoreError::Sqlite{
        SQLITE_MISMATCH, fmt::format("Conversion error from type Text at index: {}, {}", index,
                                     utf8_error_text(text))}});
  }
  return text;
}

struct PresetRow {
  std::array<std::string, 5> columns;
};

StoreResult<PresetRow> read_preset_row(sqlite::Statement& statement) {
  PresetRow row;
  for (int i = 0; i < 5; ++i) {
    auto text = read_text_column(statement, i);
    if (!text) return std::unexpected(text.error());
    row.columns[static_cast<std::size_t>(i)] = std::move(*text);
  }
  return row;
}

StoreResult<Preset> preset_from_row(PresetRow row) {
  auto options = read_options_text(row.columns[2]);
  if (!options) return std::unexpected(StoreError{options.error()});
  return Preset{std::move(row.columns[0]), std::move(row.columns[1]), std::move(*options),
                std::move(row.columns[3]), std::move(row.columns[4])};
}

constexpr const char* SELECT_PRESETS =
    "SELECT name, target_fmt, options, naming, out_dir FROM presets";

}  // namespace

StoreResult<std::optional<Preset>> get_preset(Store& store, std::string_view name) {
  auto statement = sqlite::Statement::prepare(store.connection(),
                                              fmt::format("{} WHERE name = ?1", SELECT_PRESETS));
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  if (auto bound = statement->bind_text(1, name); !bound) {
    return std::unexpected(sqlite_error(bound.error()));
  }
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
  if (!*has_row) return std::optional<Preset>();
  auto row = read_preset_row(*statement);
  if (!row) return std::unexpected(row.error());
  auto preset = preset_from_row(std::move(*row));
  if (!preset) return std::unexpected(preset.error());
  return std::optional<Preset>(std::move(*preset));
}

StoreResult<void> save_preset(Store& store, const Preset& preset) {
  // The text is made, and every value checked, before the database is touched.
  const std::string options = write_options_text(preset.options);
  const std::string_view values[] = {preset.name, preset.target_fmt, options, preset.naming,
                                     preset.out_dir};
  // A row that is not UTF-8 could never be read back, and would break every listing.
  for (std::size_t i = 0; i < 5; ++i) {
    if (!base::is_valid_utf8(values[i])) {
      return std::unexpected(StoreError{StoreError::Sqlite{
          SQLITE_MISMATCH, fmt::format("preset field `{}` is not valid UTF-8: {}",
                                       PRESET_COLUMNS[i], utf8_error_text(values[i]))}});
    }
  }
  auto statement = sqlite::Statement::prepare(
      store.connection(),
      "INSERT INTO presets (name, target_fmt, options, naming, out_dir)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(name) DO UPDATE\n"
      "SET target_fmt = ?2, options = ?3, naming = ?4, out_dir = ?5");
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  for (int i = 0; i < 5; ++i) {
    if (auto bound = statement->bind_text(i + 1, values[i]); !bound) {
      return std::unexpected(sqlite_error(bound.error()));
    }
  }
  if (auto ran = statement->step(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

StoreResult<std::vector<Preset>> list_presets(Store& store) {
  auto statement = sqlite::Statement::prepare(store.connection(),
                                              fmt::format("{} ORDER BY name", SELECT_PRESETS));
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  std::vector<Preset> presets;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
    if (!*has_row) break;
    auto row = read_preset_row(*statement);
    if (!row) return std::unexpected(row.error());
    auto preset = preset_from_row(std::move(*row));
    if (!preset) return std::unexpected(preset.error());
    presets.push_back(std::move(*preset));
  }
  return presets;
}

StoreResult<bool> delete_preset(Store& store, std::string_view name) {
  auto statement =
      sqlite::Statement::prepare(store.connection(), "DELETE FROM presets WHERE name = ?1");
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  if (auto bound = statement->bind_text(1, name); !bound) {
    return std::unexpected(sqlite_error(bound.error()));
  }
  if (auto ran = statement->step(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return sqlite3_changes(store.connection()) > 0;
}

StoreError::StoreError(std::variant<Sqlite, Json, Io> error) : value(std::move(error)) {}
StoreError::StoreError(const StoreError& other) = default;
StoreError::StoreError(StoreError&& other) noexcept = default;
StoreError& StoreError::operator=(const StoreError& other) = default;
StoreError& StoreError::operator=(StoreError&& other) noexcept = default;
StoreError::~StoreError() = default;

std::string fmt_store_error(const StoreError& error) {
  struct Visitor {
    std::string operator()(const StoreError::Sqlite& e) const { return e.message; }
    std::string operator()(const StoreError::Json& e) const {
      if (e.line == 0) return e.message;
      return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
    }
    std::string operator()(const StoreError::Io& e) const { return e.error.text(); }
  };
  return std::visit(Visitor{}, error.value);
}

}  // namespace vantorix::store
