/*
 * Tests a JSON reader by parsing documents into small records and checking either the decoded
 * values or the exact error text with its line and column. Each read_* function declares a static
 * field table and passes it, with the record name, to Reader::read_record. A callback then fills a
 * local struct, given the index of the field being read. Nested records and lists recurse through
 * the same Reader, so errors deep inside still report positions in the whole document. error_of
 * turns any reader into "ok" or the error string, so the tests can list each input next to its
 * expected message.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = vantorix::json;

namespace {

// Small record readers shaped like the system's own: preset options, manifest records
// and an excluded-pack record with an enum.

struct Options {
  // Read as an 8-bit unsigned, so 0 to 255 is accepted and 256 or -1 is rejected as an
  // out-of-range integer.
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> resolution;
  std::optional<std::string> ocr_lang;
  // Read as a 64-bit unsigned, so 18446744073709551615 is accepted exactly while one more becomes
  // a floating point value and fails.
  std::optional<std::uint64_t> target_max_bytes;
  std::optional<std::string> archive_password;
  std::vector<std::string> enabled_optin;
  std::optional<std::string> stt_model;
  // A string-to-string map in which a repeated key keeps its last value.
  std::map<std::string, std::string> extra;
};

// Index i in the callback is a position in fields, so the table order and the switch cases must
// change together or values land in the wrong member. Optional fields may be missing from an
// object and stay nullopt. Defaulted fields may also be dropped from the end of the array form,
// which therefore needs at least the first three elements.
json::Result<Options> read_options(json::Reader& r) {
  static constexpr json::Field fields[] = {
      {"quality", json::Presence::Optional},           {"resolution", json::Presence::Optional},
      {"ocr_lang", json::Presence::Optional},          {"target_max_bytes", json::Presence::Defaulted},
      {"archive_password", json::Presence::Defaulted}, {"enabled_optin", json::Presence::Defaulted},
      {"stt_model", json::Presence::Defaulted},        {"extra", json::Presence::Defaulted}};
  Options o;
  // The record name is what errors quote, as in "expected struct ConvertOptions". The callback
  // runs once per member present, and an explicit null still counts as present when duplicates are
  // checked.
  auto done = r.read_record("struct ConvertOptions", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_optional_unsigned(8), o.quality);
      case 1: return json::store(r.read_optional_unsigned(32), o.resolution);
      case 2: return json::store(r.read_optional_string(), o.ocr_lang);
      case 3: return json::store(r.read_optional_unsigned(64), o.target_max_bytes);
      case 4: return json::store(r.read_optional_string(), o.archive_password);
      case 5: return json::store(r.read_string_list(), o.enabled_optin);
      case 6: return json::store(r.read_optional_string(), o.stt_model);
      // With eight fields, only index 7 reaches the default branch.
      default: return json::store(r.read_string_map(), o.extra);
    }
  });
  // Passes on the reader's error so the failing member's message and position become this
  // function's result.
  if (!done) return std::unexpected(done.error());
  return o;
}

// Mirrors the PackArtifact record, in which url, size_bytes and sha256 are required and the two
// collections default to empty.
struct Artifact {
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::vector<std::string> chunk_hashes;
  std::map<std::string, std::string> engine_versions;
};

struct Pack {
  std::string id;
  std::string version;
  std::map<std::string, Artifact> artifacts;
  bool opt_in = false;
  bool cisco_origin = false;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::vector<Pack> packs;
  std::string signature;
};

// Fields given no Presence are required. An object without size_bytes fails with "missing field
// `size_bytes`", and in array form ["u1",1,"h1"] is already a complete artifact.
json::Result<Artifact> read_artifact(json::Reader& r) {
  static constexpr json::Field fields[] = {{"url"}, {"size_bytes"}, {"sha256"},
                                           {"chunk_hashes", json::Presence::Defaulted},
                                           {"engine_versions", json::Presence::Defaulted}};
  Artifact a;
  auto done = r.read_record("struct PackArtifact", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), a.url);
      // Accepts the full 64-bit range, including UINT64_MAX as checked in ManifestRecordsValues.
      case 1: return json::store(r.read_unsigned(64), a.size_bytes);
      case 2: return json::store(r.read_string(), a.sha256);
      case 3: return json::store(r.read_string_list(), a.chunk_hashes);
      default: return json::store(r.read_string_map(), a.engine_versions);
    }
  });
  if (!done) return std::unexpected(done.error());
  return a;
}

// id, version and artifacts are required, and the two booleans default to false, so an array form
// of three elements is enough.
json::Result<Pack> read_pack(json::Reader& r) {
  static constexpr json::Field fields[] = {{"id"}, {"version"}, {"artifacts"},
                                           {"opt_in", json::Presence::Defaulted},
                                           {"cisco_origin", json::Presence::Defaulted}};
  Pack p;
  auto done = r.read_record("struct PackEntry", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), p.id);
      case 1: return json::store(r.read_string(), p.version);
      case 2:
        // Each key becomes a target name and each value is read as a whole PackArtifact through
        // the same reader. A value of the wrong kind, such as "x", fails with "expected struct
        // PackArtifact".
        return r.read_map([&](std::string target) -> json::Result<void> {
          auto a = read_artifact(r);
          if (!a) return std::unexpected(a.error());
          // insert_or_assign lets a repeated key replace the earlier artifact: the test's two "b"
          // entries leave only the second, whose url is "u2".
          p.artifacts.insert_or_assign(std::move(target), std::move(*a));
          return {};
        });
      // read_bool rejects numbers, so "opt_in":1 fails with "expected a boolean".
      case 3: return json::store(r.read_bool(), p.opt_in);
      default: return json::store(r.read_bool(), p.cisco_origin);
    }
  });
  if (!done) return std::unexpected(done.error());
  return p;
}

// All three fields are required. An object must name each one, and the array form must have
// exactly three elements: [2,[]] fails on length and [2,[],"s",1] fails with trailing characters.
json::Result<Manifest> read_manifest(json::Reader& r) {
  static constexpr json::Field fields[] = {{"schema_version"}, {"packs"}, {"signature"}};
  Manifest m;
  auto done = r.read_record("struct Manifest", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_unsigned(32), m.schema_version);
      case 1:
        // The lambda runs once per element. Each element must be a PackEntry record, so a bare 1
        // fails with "expected struct PackEntry" and an object in place of the list fails with
        // "expected a sequence".
        return r.read_array([&]() -> json::Result<void> {
          auto p = read_pack(r);
          if (!p) return std::unexpected(p.error());
          m.packs.push_back(std::move(*p));
          return {};
        });
      default: return json::store(r.read_string(), m.signature);
    }
  });
  if (!done) return std::unexpected(done.error());
  return m;
}

struct Excluded {
  std::string id;
  std::size_t reason = 0;
};

json::Result<Excluded> read_excluded(json::Reader& r) {
  static constexpr json::Field fields[] = {{"id"}, {"reason"}};
  // The position of a name here is the number stored in reason, and this order is also the order
  // of names in the "expected `...` or `...`" message.
  static constexpr std::string_view reasons[] = {"CiscoOrigin", "OptIn"};
  Excluded e;
  auto done = r.read_record("struct ExcludedPack", fields, [&](std::size_t i) -> json::Result<void> {
    // With only two fields, every index other than 0 means reason.
    if (i == 0) return json::store(r.read_string(), e.id);
    // read_variant accepts a bare string, or an object with one member whose value is null. An
    // integer, a non-null payload, a non-string key or a second member are rejected.
    return json::store(r.read_variant(reasons), e.reason);
  });
  if (!done) return std::unexpected(done.error());
  return e;
}

// A template so both named functions and lambdas can be passed. read_document must consume the
// whole text: trailing whitespace is allowed, but anything else gives "trailing characters".
template <class F>
std::string error_of(std::string_view text, F read) {
  auto result = json::read_document(text, read);
  if (result) return "ok";
  return result.error().text();
}

struct Case {
  std::string text;
  std::string expected;
};

// Opens depth levels and then closes them all, so nested("[", "]", 3) gives "[[[]]]" with the
// innermost array empty.
std::string nested(std::string_view open, std::string_view close, int depth) {
  std::string s;
  for (int k = 0; k < depth; ++k) s += open;
  for (int k = 0; k < depth; ++k) s += close;
  return s;
}

TEST(JsonReader, OptionsTextErrorsAndPositions) {
  // A number with no fraction or exponent that fits a 64-bit integer is reported as an integer,
  // and any other number is reported as floating point. That is why -0, 1e2 and values past the
  // 64-bit range fail as "invalid type" rather than "invalid value".
  const std::vector<Case> cases = {
      // empty, white space only, byte order mark, not a record
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"42", "invalid type: integer `42`, expected struct ConvertOptions at line 1 column 2"},
      {R"("x")", R"(invalid type: string "x", expected struct ConvertOptions at line 1 column 3)"},
      {"null", "invalid type: unit value, expected struct ConvertOptions at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct ConvertOptions at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      // integer fields: range, sign, fraction
      {R"({"quality":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"quality":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"({"quality":80.5})", "invalid type: floating point `80.5`, expected u8 at line 1 column 15"},
      {R"({"quality":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 14"},
      {R"({"quality":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
      {R"({"quality":true})", "invalid type: boolean `true`, expected u8 at line 1 column 15"},
      {R"({"quality":"80"})", R"(invalid type: string "80", expected u8 at line 1 column 15)"},
      {R"({"resolution":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"target_max_bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 40"},
      {R"({"target_max_bytes":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 40"},
      {R"({"target_max_bytes":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 40"},
      {"{\n  \"quality\": 300\n}", "invalid value: integer `300`, expected u8 at line 2 column 16"},
      // CRLF line ends: only the line feed starts a new line
      {"{\r\n  \"quality\": 300\r\n}", "invalid value: integer `300`, expected u8 at line 2 column 16"},
      // duplicates, also after a null
      {R"({"quality":80,"quality":81})", "duplicate field `quality` at line 1 column 23"},
      {R"({"quality":null,"quality":1})", "duplicate field `quality` at line 1 column 25"},
      {R"({"extra":{},"extra" :{}})", "duplicate field `extra` at line 1 column 20"},
      // array form: too short, too long, trailing comma
      {"[]", "invalid length 0, expected struct ConvertOptions with 8 elements at line 1 column 2"},
      {"[80,null]", "invalid length 2, expected struct ConvertOptions with 8 elements at line 1 column 9"},
      {R"([1,2,"eng",null,null,[],null,{},5])", "trailing characters at line 1 column 33"},
      {R"([1,2,"eng",null,null,[],null,{},])", "trailing comma at line 1 column 33"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      // wrong kinds for lists, maps, texts
      {R"({"enabled_optin":[1]})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"enabled_optin":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 20)"},
      {R"({"enabled_optin":null})", "invalid type: unit value, expected a sequence at line 1 column 21"},
      {R"({"extra":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"extra":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"ocr_lang":{}})", "invalid type: map, expected a string at line 1 column 12"},
      // object syntax
      {R"({"quality":80} x)", "trailing characters at line 1 column 16"},
      {R"({"quality":80,})", "trailing comma at line 1 column 15"},
      {R"({"quality" 80})", "expected `:` at line 1 column 12"},
      {R"({"quality":80 "x":1})", "expected `,` or `}` at line 1 column 15"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"quality":)", "EOF while parsing a value at line 1 column 11"},
      {R"({"quality":80)", "EOF while parsing an object at line 1 column 13"},
      {R"({"quality")", "EOF while parsing an object at line 1 column 10"},
      {R"({"quality":80,)", "EOF while parsing a value at line 1 column 14"},
      // a bad value is reported before a later syntax error
      {R"({"quality":300,)", "invalid value: integer `300`, expected u8 at line 1 column 14"},
      {R"({"quality":1,"quality":2 x)", "duplicate field `quality` at line 1 column 22"},
      // strings
      {R"({"ocr_lang":"eng)", "EOF while parsing a string at line 1 column 16"},
      {R"({"ocr_lang":"a\qb"})", "invalid escape at line 1 column 16"},
      {"{\"ocr_lang\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"ocr_lang\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"ocr_lang":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"ocr_lang":"\ud800x"})", "unexpected end of hex escape at line 1 column 20"},
      {R"({"ocr_lang":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"ocr_lang":"\u12"})", "invalid escape at line 1 column 19"},
      {R"({"ocr_lang":"\u12)", "EOF while parsing a string at line 1 column 17"},
      {"{\"ocr_lang\":\"\xFF\"}", "invalid unicode code point at line 1 column 15"},
      // numbers
      {R"({"quality":01})", "invalid number at line 1 column 13"},
      {R"({"quality":-})", "invalid number at line 1 column 13"},
      {R"({"quality":1.})", "invalid number at line 1 column 14"},
      {R"({"quality":1.)", "EOF while parsing a value at line 1 column 13"},
      {R"({"quality":1e})", "invalid number at line 1 column 14"},
      {R"({"quality":1e400})", "number out of range at line 1 column 16"},
      {R"({"quality":+1})", "expected value at line 1 column 12"},
      // unknown members are skipped but must be well formed
      {R"({"zz":[1,]})", "expected value at line 1 column 10"},
      {R"({"zz":{"a":1,}})", "key must be a string at line 1 column 14"},
      {R"({"zz":-})", "invalid number at line 1 column 8"},
      {R"({"zz":1.})", "invalid number at line 1 column 9"},
      {"{\"zz\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"zz":[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"zz":[1)", "EOF while parsing a list at line 1 column 8"},
  };
  // Streaming c.text prints the failing input, since the cases share one loop.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text, read_options), c.expected) << c.text;
  }
}

TEST(JsonReader, OptionsTextValues) {
  // A single document covers skipping a nested unknown member, every escape including a surrogate
  // pair, repeated map keys, an explicit null, and UINT64_MAX. Surrounding spaces are also
  // allowed.
  auto o = json::read_document(
      R"( {"zz":{"deep":[1,-2.5e3,"\u00e9",true,null,{}]},"quality":80,"extra":{"b":"1","A":"2","b":"3"},
          "enabled_optin":["ai-stems","ocr"],"ocr_lang":"eng+deu","target_max_bytes":18446744073709551615,
          "archive_password":"p\"\\\/\b\f\n\r\t\u0001\ud83d\ude00","resolution":null} )",
      read_options);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->quality, 80);
  EXPECT_EQ(o->resolution, std::nullopt);
  EXPECT_EQ(o->ocr_lang, "eng+deu");
  EXPECT_EQ(o->target_max_bytes, UINT64_MAX);
  // The \/ escape becomes a plain slash, and the surrogate pair becomes one four-byte UTF-8
  // sequence.
  EXPECT_EQ(o->archive_password, "p\"\\/\b\f\n\r\t\x01\xF0\x9F\x98\x80");
  EXPECT_EQ(o->enabled_optin, (std::vector<std::string>{"ai-stems", "ocr"}));
  // std::map orders "A" before "b", and "b" holds the later of its two values.
  EXPECT_EQ(o->extra, (std::map<std::string, std::string>{{"A", "2"}, {"b", "3"}}));
  // stt_model is absent, and a Defaulted optional string stays nullopt.
  EXPECT_EQ(o->stt_model, std::nullopt);

  // The array form needs its first three elements; the rest take defaults.
  auto short_form = json::read_document(R"([null,300,"eng"])", read_options);
  ASSERT_TRUE(short_form) << short_form.error().text();
  // 300 is the second element, which fits the 32-bit resolution.
  EXPECT_EQ(short_form->resolution, 300u);
  EXPECT_TRUE(short_form->enabled_optin.empty());

  // Valid, because no field of this record is required.
  auto empty = json::read_document("{}", read_options);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->quality, std::nullopt);
}

// Table-driven like the options test, but with nested records so errors come from inside packs and
// artifacts.
TEST(JsonReader, ManifestRecordsErrorsAndPositions) {
  const std::vector<Case> cases = {
      {R"({"schema_version":2})", "missing field `packs` at line 1 column 20"},
      {R"({"schema_version":2,"packs":[]})", "missing field `signature` at line 1 column 31"},
      {R"({"schema_version":2,"packs":[["images"]]})",
       "invalid length 1, expected struct PackEntry with 5 elements at line 1 column 39"},
      {R"({"schema_version":2,"packs":[{"id":"a","version":"1","artifacts":{"w":{"url":"u","sha256":"h"}}}]})",
       "missing field `size_bytes` at line 1 column 94"},
      {R"({"schema_version":2,"packs":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1 column 43"},
      {R"({"schema_version":2,"packs":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"schema_version":2,"packs":[1]})",
       "invalid type: integer `1`, expected struct PackEntry at line 1 column 30"},
      {R"({"schema_version":2,"packs":[{"id":"a","version":"1","artifacts":[]}]})",
       "invalid type: sequence, expected a map at line 1 column 65"},
      {R"({"schema_version":2,"packs":[{"id":"a","version":"1","artifacts":{"w":"x"}}]})",
       R"(invalid type: string "x", expected struct PackArtifact at line 1 column 73)"},
      {R"({"schema_version":2,"packs":[{"id":"a","version":"1","artifacts":{},"opt_in":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 78"},
      {R"({"schema_version":2.0,"packs":[],"signature":""})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {R"(["2",[],""])", R"(invalid type: string "2", expected u32 at line 1 column 4)"},
      {R"([2,[]])", "invalid length 2, expected struct Manifest with 3 elements at line 1 column 6"},
      {R"([2,[],"s",1])", "trailing characters at line 1 column 11"},
      {R"({"schema_version":3,"packs":[]})", "missing field `signature` at line 1 column 31"},
  };
  // Each case is read as a whole manifest, so inner record errors surface through read_pack and
  // read_artifact.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text, read_manifest), c.expected) << c.text;
  }
}

TEST(JsonReader, ManifestRecordsValues) {
  // Packs are given in array form and members in any order. The unknown "extra" member is skipped
  // even though it holds an array, and the trailing CR, LF, tab and space are accepted.
  auto m = json::read_document(
      "{\"packs\":[[\"images\",\"1.0\",{\"b\":[\"u1\",1,\"h1\"],\"b\":{\"url\":\"u2\",\"size_bytes\":"
      "18446744073709551615,\"sha256\":\"h2\",\"engine_versions\":{\"vips\":\"8\"}}}]],"
      "\"signature\":\" sig \",\"schema_version\":2,\"extra\":[{}]}\r\n\t ",
      read_manifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->schema_version, 2u);
  // Spaces inside a string value are kept as they are.
  EXPECT_EQ(m->signature, " sig ");
  ASSERT_EQ(m->packs.size(), 1u);
  const Pack& p = m->packs[0];
  EXPECT_EQ(p.id, "images");
  // Both booleans are omitted from the three-element array form and default to false.
  EXPECT_FALSE(p.opt_in);
  EXPECT_FALSE(p.cisco_origin);
  ASSERT_EQ(p.artifacts.size(), 1u);
  // Only one artifact remains, because insert_or_assign replaced the first "b" with the second.
  const Artifact& a = p.artifacts.at("b");  // the later member with the same key wins
  EXPECT_EQ(a.url, "u2");
  EXPECT_EQ(a.size_bytes, UINT64_MAX);
  EXPECT_EQ(a.engine_versions.at("vips"), "8");
  // chunk_hashes was omitted and defaults to an empty list.
  EXPECT_TRUE(a.chunk_hashes.empty());
}

// Checks read_variant through read_excluded, in both record forms and with either kind of variant
// value.
TEST(JsonReader, EnumVariants) {
  const std::vector<Case> cases = {
      {R"({"id":"x","reason":"OptIn"})", "ok"},
      {R"(["x","CiscoOrigin"])", "ok"},
      {R"({"id":"x","reason":{"OptIn":null}})", "ok"},
      {R"({"id":"x","reason":"optin"})",
       "unknown variant `optin`, expected `CiscoOrigin` or `OptIn` at line 1 column 26"},
      {R"({"id":"x","reason":1})", "expected value at line 1 column 20"},
      {R"({"id":"x","reason":{"Other":null}})",
       "unknown variant `Other`, expected `CiscoOrigin` or `OptIn` at line 1 column 27"},
      {R"({"id":"x","reason":{"OptIn":1}})", "invalid type: integer `1`, expected unit at line 1 column 29"},
      {R"({"id":"x","reason":{1:null}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {R"({"id":"x","reason":{"OptIn":null,"x":1}})", "expected value at line 1 column 32"},
      {R"({"id":"x"})", "missing field `reason` at line 1 column 10"},
  };
  // Entries that parse fully report "ok".
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text, read_excluded), c.expected) << c.text;
  }
  // The members appear in reverse order, and the object-form variant still yields index 1.
  auto e = json::read_document(R"({"reason":{"OptIn":null},"id":"x"})", read_excluded);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, 1u);
}

TEST(JsonReader, NestingLimitCountsTheOuterValueAsFirstLevel) {
  // skip_value consumes one value without storing it, which isolates the depth limit from record
  // logic.
  auto skip = [](json::Reader& r) { return r.skip_value(); };
  // 127 levels pass and 128 fail, with the error at column 128, the 128th opening bracket.
  EXPECT_EQ(error_of(nested("[", "]", 127), skip), "ok");
  EXPECT_EQ(error_of(nested("[", "]", 128), skip), "recursion limit exceeded at line 1 column 128");
  // Each "{\"a\":" is five characters, so the 128th opening brace sits at column 127*5+1 = 636.
  EXPECT_EQ(error_of(nested("{\"a\":", "}", 128), skip), "recursion limit exceeded at line 1 column 636");
  // An unknown member of a record sits one level down.
  EXPECT_EQ(error_of("{\"zz\":" + nested("[", "]", 126) + "}", read_options), "ok");
  // The six-character prefix plus 127 brackets puts the error at column 133, on the bracket that
  // reaches level 128.
  EXPECT_EQ(error_of("{\"zz\":" + nested("[", "]", 127) + "}", read_options),
            "recursion limit exceeded at line 1 column 133");

  // Values that are read count the same way.
  std::function<json::Result<void>(json::Reader&)> read_nested = [&](json::Reader& r) {
    // read_array calls back once per element, and the innermost array is empty, so the recursion
    // stops there.
    return r.read_array([&] { return read_nested(r); });
  };
  // Values that are read count levels the same way as skipped ones, with the same 127-level limit.
  EXPECT_EQ(error_of(nested("[", "]", 127), read_nested), "ok");
  EXPECT_EQ(error_of(nested("[", "]", 128), read_nested), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ScalarReads) {
  auto read_float = [](json::Reader& r) { return r.read_float(); };
  auto f = json::read_document("-12.5e-1", read_float);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(*f, -1.25);
  // Read as a float, the largest 64-bit integer equals the nearest double to its literal.
  EXPECT_EQ(*json::read_document("18446744073709551615", read_float), 18446744073709551615.0);

  auto read_i8 = [](json::Reader& r) { return r.read_signed(8); };
  // -128 is the lowest value an 8-bit signed integer can hold, while 128 and -129 fall outside.
  EXPECT_EQ(*json::read_document("-128", read_i8), -128);
  EXPECT_EQ(error_of("128", read_i8), "invalid value: integer `128`, expected i8 at line 1 column 3");
  EXPECT_EQ(error_of("-129", read_i8), "invalid value: integer `-129`, expected i8 at line 1 column 4");

  auto read_u64 = [](json::Reader& r) { return r.read_unsigned(64); };
  EXPECT_EQ(*json::read_document(" 0 ", read_u64), 0u);
  // Exactly, not through a double.
  EXPECT_EQ(*json::read_document("9007199254740993", read_u64), 9007199254740993u);
  EXPECT_EQ(error_of("1e21", read_u64),
            "invalid type: floating point `1000000000000000000000.0`, expected u64 at line 1 column 4");
  // Any fraction makes the number floating point, so even a value that is not whole fails for u64.
  EXPECT_EQ(error_of("0.000001", read_u64),
            "invalid type: floating point `0.000001`, expected u64 at line 1 column 8");

  auto read_string = [](json::Reader& r) { return r.read_string(); };
  EXPECT_EQ(error_of(R"([1])", read_string), "invalid type: sequence, expected a string at line 1 column 0");
  // The text is the string "a\\" followed by an extra quote. The string ends at column 5, and the
  // sixth character is trailing.
  EXPECT_EQ(error_of("\"a\\\\\"\"", read_string), "trailing characters at line 1 column 6");
  EXPECT_EQ(error_of(R"(0)", read_string), "invalid type: integer `0`, expected a string at line 1 column 1");
  auto read_bool = [](json::Reader& r) { return r.read_bool(); };
  EXPECT_EQ(error_of("\"a\\\"b\\n\\u0000\\u007f\"", read_bool),
            "invalid type: string \"a\\\"b\\n\\0\\u{7f}\", expected a boolean at line 1 column 20");
}

}  // namespace
