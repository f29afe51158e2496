/*
 * Turns ConvertOptions into compact JSON and back. Writing emits all eight keys in a fixed order
 * through json::Writer, with null for unset optionals. Reading hands FIELDS to the json reader's
 * record routine, which accepts either the object or the array form. For each field it finds, the
 * routine calls back with that field's index into FIELDS, so the switch in read_options must
 * follow FIELDS order. timeout is never written, so a read always leaves it unset. Reader errors
 * become StoreError::Json with their message, line and column.
 */
#include "store/options_text.h"

#include <array>
#include <optional>

#include "json/json.h"

namespace vantorix::store {
namespace {

// Writes the key even when the value is unset, so every key is always present.
void optional_unsigned(json::Writer& w, std::string_view key,
                       const std::optional<std::uint64_t>& value) {
  w.key(key);
  if (value) {
    w.unsigned_number(*value);
  } else {
    w.null();
  }
}

void optional_string(json::Writer& w, std::string_view key,
                     const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// Absent from an object, the first three are none like the others; the array form must
// still hold them. The last five may be left out in either form.
constexpr std::array<json::Field, 8> FIELDS = {{
    {"quality", json::Presence::Optional},
    {"resolution", json::Presence::Optional},
    {"ocr_lang", json::Presence::Optional},
    {"target_max_bytes", json::Presence::Defaulted},
    {"archive_password", json::Presence::Defaulted},
    {"enabled_optin", json::Presence::Defaulted},
    {"stt_model", json::Presence::Defaulted},
    {"extra", json::Presence::Defaulted},
}};

// Passes the reader's error up unchanged. On success it moves the value into the field, whose type
// may differ from the one read.
template <class T, class U>
json::Result<void> store_into(json::Result<U> read, T& field) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// The bit width given to read_optional_unsigned is what bounds the value, so it must match T for
// the cast to lose nothing. For example, 8 goes with quality and 256 is refused by the reader.
template <class T>
json::Result<void> store_unsigned(json::Result<std::optional<std::uint64_t>> read,
                                  std::optional<T>& field) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read) {
    field = static_cast<T>(**read);  // the reader has checked the field's range
  } else {
    field.reset();
  }
  return {};
}

// Starts from default options, so any field the text leaves out keeps its default. The index i is
// the field's position in FIELDS, and the default branch is index 7, extra. The record name given
// here appears in type and length errors.
json::Result<ConvertOptions> read_options(json::Reader& r) {
  ConvertOptions options;
  auto done = r.read_record("struct ConvertOptions", FIELDS,
                            [&](std::size_t i) -> json::Result<void> {
                              switch (i) {
                                case 0: return store_unsigned(r.read_optional_unsigned(8), options.quality);
                                case 1: return store_unsigned(r.read_optional_unsigned(32), options.resolution);
                                case 2: return store_into(r.read_optional_string(), options.ocr_lang);
                                case 3: return store_unsigned(r.read_optional_unsigned(64), options.target_max_bytes);
                                case 4: return store_into(r.read_optional_string(), options.archive_password);
                                case 5: return store_into(r.read_string_list(), options.enabled_optin);
                                case 6: return store_into(r.read_optional_string(), options.stt_model);
                                default: return store_into(r.read_string_map(), options.extra);
                              }
                            });
  if (!done) return std::unexpected(std::move(done.error()));
  return options;
}

}  // namespace

// Key order here must match FIELDS, because readers of the array form take positions from it.
std::string write_options_text(const ConvertOptions& options) {
  json::Writer w;
  w.begin_object();
  optional_unsigned(w, "quality", options.quality);
  optional_unsigned(w, "resolution", options.resolution);
  optional_string(w, "ocr_lang", options.ocr_lang);
  optional_unsigned(w, "target_max_bytes", options.target_max_bytes);
  optional_string(w, "archive_password", options.archive_password);
  // Written as an array even when empty, with duplicates and their order kept.
  w.key("enabled_optin").begin_array();
  for (const auto& id : options.enabled_optin) w.string(id);
  w.end_array();
  optional_string(w, "stt_model", options.stt_model);
  // Written as an object even when empty.
  w.key("extra").begin_object();
  for (const auto& [key, value] : options.extra) w.key(key).string(value);  // map: byte order
  w.end_object();
  w.end_object();
  return w.take();
}

// json::read_document runs read_options over the whole text. The position of any failure is copied
// out with its message.
std::expected<ConvertOptions, StoreError::Json> read_options_text(std::string_view text) {
  auto options = json::read_document(text, read_options);
  if (!options) {
    auto& e = options.error();
    return std::unexpected(StoreError::Json{std::move(e.message), e.line, e.column});
  }
  return std::move(*options);
}

}  // namespace vantorix::store
