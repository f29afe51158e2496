// JSON reading and writing for every JSON text the system handles: preset options,
// pack manifests, bundle indexes and the command line's output records.
//
// Reading is a pull cursor that a record reader drives value by value, so errors come
// out in document order (a bad field value is reported before a later syntax error) and
// carry the line and byte column where reading stopped. Messages are part of the
// system's interface: "expected value at line 1 column 1", "missing field `packs` at
// line 3 column 1", "invalid value: integer `256`, expected u8 at line 1 column 14" (for {"quality":256}).
//
// Reading a record:
//
//   struct Artifact { std::string url; std::uint64_t size_bytes = 0;
//                     std::vector<std::string> chunk_hashes; };
//   struct Options  { std::optional<std::uint8_t> quality;
//                     std::map<std::string, std::string> extra; };
//
//   json::Result<Artifact> read_artifact(json::Reader& r) {
//     static constexpr json::Field fields[] = {
//         {"url", json::Presence::Required},
//         {"size_bytes", json::Presence::Required},
//         {"chunk_hashes", json::Presence::Defaulted}};  // absent: stays as initialised
//     Artifact a;
//     // Object form: keys in any order, unknown keys skipped, a repeated field is
//     // "duplicate field `url`", an absent required one "missing field `size_bytes`".
//     // Array form ["u", 5]: values in field order; too short gives
//     // "invalid length 1, expected struct PackArtifact with 3 elements", too long
//     // "trailing characters". Anything else: "invalid type: ..., expected struct PackArtifact".
//     auto done = r.read_record("struct PackArtifact", fields, [&](std::size_t i) -> json::Result<void> {
//       switch (i) {
//         case 0: return json::store(r.read_string(), a.url);
//         case 1: return json::store(r.read_unsigned(64), a.size_bytes);
//         default: return json::store(r.read_string_list(), a.chunk_hashes);
//       }
//     });
//     if (!done) return std::unexpected(done.error());
//     return a;
//   }
//   // An optional u8 ("quality": null or absent is none; 256 is "invalid value"):
//   //   r.read_optional_unsigned(8) -> Result<std::optional<std::uint64_t>>
//   // An optional field is Presence::Optional: absent from an object it stays none, but
//   // the array form still needs its element.
//   // A map of strings (later duplicate key wins): r.read_string_map()
//   // An enum written as "OptIn" (or {"OptIn": null}):
//   //   static constexpr std::string_view reasons[] = {"CiscoOrigin", "OptIn"};
//   //   r.read_variant(reasons) -> Result<std::size_t> (index into reasons), else
//   //   "unknown variant `optin`, expected `CiscoOrigin` or `OptIn`".
//   // A whole document: json::read_document(text, read_artifact) reads one value and then
//   // refuses anything but white space after it ("trailing characters").
//
// Writing:
//
//   // A record with keys in ascending byte order (objects of Value are sorted maps):
//   json::Value v = {{"schema", 1}, {"ok", true}, {"input", path_text}};
//   std::string line = json::write_compact(v) + "\n";   // {"input":"...","ok":true,"schema":1}
//   std::string text = json::write_indented(v);         // two blanks per level, no final line end
//   // Keys in a fixed order: the streaming writer writes them as they are given.
//   json::Writer w;                                      // or json::Writer(json::Layout::Indented)
//   w.begin_object().key("quality").null().key("enabled_optin").begin_array().end_array()
//       .key("size_bytes").unsigned_number(5).end_object();
//   std::string out = w.take();
//
// Strings are written with the escapes \" \\ \b \f \n \r \t and \u00xx (lower case) for the
// other bytes below 0x20; "/", 0x7F and non-ASCII bytes are written as they are. Callers pass
// valid UTF-8 (base::utf8_lossy first when unsure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorix::json {

// ---- errors --------------------------------------------------------------

// A reading failure: the message, and where reading stopped (line from 1, column in
// bytes within the line). line == 0 means the error has no position.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- reading ---------------------------------------------------------------

// How a record field behaves when it is not given.
enum class Presence {
  Required,   // absent: "missing field" (object form) or "invalid length" (array form)
  Optional,   // a nullable field: absent from an object form it stays none; the array
              // form still needs its element ("invalid length" when the array ends first)
  Defaulted,  // absent in either form: keeps the value the caller initialised
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// A cursor over one JSON text (bytes; strings in it must be UTF-8). Each read_* call
// skips white space (space, tab, line feed, carriage return), reads exactly one value
// and stops right after it. After a failure the reader must not be used further.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // Scalars. Wrong JSON type: "invalid type: {found}, expected {what}" with what =
  // "a string", "a boolean", "u8".."u64", "i8".."i64", "f64".
  Result<std::string> read_string();
  Result<bool> read_bool();
  // An integer that fits `bits` (8, 16, 32 or 64) bits unsigned; read exactly, never
  // through a double. Negative or too large: "invalid value"; fraction/exponent: "invalid type".
  Result<std::uint64_t> read_unsigned(unsigned bits);
  Result<std::int64_t> read_signed(unsigned bits);
  Result<double> read_float();

  // True (and the null consumed) when the next value is null; false and nothing
  // consumed otherwise. The building block of optional fields.
  Result<bool> read_null();
  Result<std::optional<std::string>> read_optional_string();
  Result<std::optional<std::uint64_t>> read_optional_unsigned(unsigned bits);

  // Reads and drops one well-formed value of any kind (unknown record fields).
  Result<void> skip_value();

  // An array; `element` is called once per element and must read exactly one value.
  // Not an array: "invalid type: {found}, expected {what}".
  Result<void> read_array(const std::function<Result<void>()>& element,
                          std::string_view what = "a sequence");
  // An object; `member` is called with each decoded key (after the colon) and must read
  // exactly one value. Not an object: "invalid type: {found}, expected {what}".
  Result<void> read_map(const std::function<Result<void>(std::string key)>& member,
                        std::string_view what = "a map");
  Result<std::vector<std::string>> read_string_list();
  // A later member with the same key replaces the earlier one.
  Result<std::map<std::string, std::string>> read_string_map();

  // A record named `name` ("struct Manifest"), in object or array form, with `fields` in
  // field order. `read_field(i)` reads the value of fields[i] and stores it; fields that
  // are not given keep whatever the caller initialised.
  Result<void> read_record(std::string_view name, std::span<const Field> fields,
                           const std::function<Result<void>(std::size_t)>& read_field);

  // A unit enum variant: a string naming one of `variants`, or an object with one such
  // key whose value is null. Returns the index into `variants`.
  Result<std::size_t> read_variant(std::span<const std::string_view> variants);

  // Only white space may remain: else "trailing characters".
  Result<void> finish();

  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Stores a value that was read into `slot`, or passes the error on:
//   return json::store(r.read_optional_unsigned(8), options.quality);
template <class T, class U>
Result<void> store(Result<T> read, U& slot) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

// Reads a whole text with `read` (called with the reader) and then `finish()`es it.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// ---- writing ---------------------------------------------------------------

enum class Layout {
  Compact,   // no white space between tokens
  Indented,  // every member and element on its own line, two blanks per level, ": "
};

// The quoted, escaped form of a string.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// Writes tokens in the order given: for texts whose key order is fixed.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& unsigned_number(std::uint64_t n);
  Writer& signed_number(std::int64_t n);
  // Shortest text that reads back as `f`; null when not finite.
  Writer& float_number(double f);
  Writer& boolean(bool b);
  Writer& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  Layout layout_;
  std::string out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// A JSON value for records built in memory: objects are maps ordered by the bytes of
// their keys, and setting a key again replaces its value.
using Value = nlohmann::json;

// Compact text of a value (keys in byte order), with the escapes above; no line end.
std::string write_compact(const Value& value);
// Indented text of a value (two blanks per level); no line end.
std::string write_indented(const Value& value);

}  // namespace vantorix::json
