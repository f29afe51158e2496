/*
 * Checks string escaping and key quoting, byte-ordered keys for Value documents, and call order
 * kept by a Writer used directly. Also checks the indented layout and that quoted text reads back
 * through the reader.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = vantorix::json;

namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The four-argument string keeps the leading NUL byte. Slash and 0x7f stay unescaped, as do
  // UTF-8 bytes, and 0x20 is copied as a plain space.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"\x20~", "\" ~\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quoted(c.text), c.written) << c.text;
    // Keys take the same escapes.
    EXPECT_EQ(json::write_compact(json::Value{{c.text, 1}}), "{" + c.written + ":1}");
  }
}

// Assigning "ok" a second time keeps only the last value. Keys are still emitted in byte order,
// not insertion order.
TEST(JsonWriter, RecordsHaveKeysInByteOrderAndNoBlanks) {
  json::Value record;
  record["schema"] = 1;
  record["ok"] = false;
  record["error"] = "line\tbreak";
  record["code"] = "failed";
  record["input"] = "C:\\work\\\xC3\xA9.png";
  record["ok"] = true;  // setting a key again replaces it
  EXPECT_EQ(json::write_compact(record),
            R"({"code":"failed","error":"line\tbreak","input":"C:\\work\\)"
            "\xC3\xA9"
            R"(.png","ok":true,"schema":1})");

  // Byte order puts digits before uppercase, then underscore, then lowercase. The UTF-8 key, whose
  // first byte is 0xC3, sorts after every ASCII key.
  json::Value upper_first = {{"b", "1"}, {"A", "2"}, {"a", "3"}, {"_", "4"}, {"\xC3\xA9", "5"}, {"1", "6"}};
  EXPECT_EQ(json::write_compact(upper_first), std::string(R"({"1":"6","A":"2","_":"4","a":"3","b":"1",")") +
                                                  "\xC3\xA9" + R"(":"5"})");

  json::Value envelope = {{"ok", true}, {"schema", 1}};
  EXPECT_EQ(json::write_compact(envelope), R"({"ok":true,"schema":1})");

  // The largest uint64 value stays an unsigned number and is written exactly. nullptr becomes
  // null, and the empty array and object are written as [] and {}.
  json::Value mixed = {{"list", {1, -2, nullptr, "x", json::Value::array(), json::Value::object()}},
                       {"big", 18446744073709551615ull}};
  EXPECT_EQ(json::write_compact(mixed), R"({"big":18446744073709551615,"list":[1,-2,null,"x",[],{}]})");
}

// Driven directly, the Writer keeps keys in call order, even inside a nested object where "A"
// precedes "b" only because it was called first.
TEST(JsonWriter, FixedKeyOrderCompact) {
  json::Writer w;
  w.begin_object()
      .key("quality").null()
      .key("resolution").unsigned_number(300)
      .key("ocr_lang").string("eng+deu")
      .key("target_max_bytes").unsigned_number(18446744073709551615ull)
      .key("archive_password").null()
      .key("enabled_optin").begin_array().end_array()
      .key("stt_model").null()
      .key("extra").begin_object().key("A").string("x").key("b").string("y").end_object()
      .end_object();
  EXPECT_EQ(w.take(),
            R"({"quality":null,"resolution":300,"ocr_lang":"eng+deu","target_max_bytes":18446744073709551615,)"
            R"("archive_password":null,"enabled_optin":[],"stt_model":null,"extra":{"A":"x","b":"y"}})");

  json::Writer values;
  values.begin_array().signed_number(-5).boolean(true).boolean(false).float_number(1.5).begin_array()
      .string("a").string("b").end_array().end_array();
  EXPECT_EQ(values.text(), R"([-5,true,false,1.5,["a","b"]])");
}

// Empty containers close right after their bracket, so they stay on one line even in indented
// layout.
TEST(JsonWriter, IndentedLayout) {
  json::Writer w(json::Layout::Indented);
  w.begin_object()
      .key("format_version").unsigned_number(1)
      .key("target").string("windows-x86_64")
      .key("included").begin_array()
          .begin_object().key("id").string("images").key("sha256").string("ab").end_object()
          .begin_object().key("id").string("media").end_object()
      .end_array()
      .key("excluded").begin_array().end_array()
      .key("empty").begin_object().end_object()
      .end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"target\": \"windows-x86_64\",\n"
            "  \"included\": [\n"
            "    {\n"
            "      \"id\": \"images\",\n"
            "      \"sha256\": \"ab\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"media\"\n"
            "    }\n"
            "  ],\n"
            "  \"excluded\": [],\n"
            "  \"empty\": {}\n"
            "}");

  // write_indented sorts the keys too, so "a" comes before "b". The newline inside the string is
  // escaped and does not affect the layout.
  json::Value v = {{"b", {1, 2}}, {"a", "x\n"}};
  EXPECT_EQ(json::write_indented(v), "{\n  \"a\": \"x\\n\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
  // A top-level empty array gets no newline at all.
  EXPECT_EQ(json::write_indented(json::Value::array()), "[]");
}

// quoted leaves the slash and 0x7f unescaped, so reading the text back shows that the reader
// accepts them raw and returns the original bytes.
TEST(JsonWriter, WrittenTextReadsBack) {
  const std::string text = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f") + "\xC3\xA9\xF0\x9F\x98\x80";
  auto back = json::read_document(json::quoted(text), [](json::Reader& r) { return r.read_string(); });
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, text);
}

}  // namespace
