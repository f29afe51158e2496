/*
 * Tests the options text in both directions. They check the exact written text for unset and
 * maximal values and which characters get escaped. A round trip must give back every stored field.
 * Two tables cover reading: texts that must read as given options, and texts that must fail with
 * an exact message and position. Each table case runs under SCOPED_TRACE so a failure names it.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "store/options_text.h"
#include "store/test_db.h"

namespace vantorix::store {
namespace {

// Default options write null for each optional field, [] for enabled_optin and {} for extra. The
// same text is read back at the end of RoundTripsEveryField.
const std::string UNSET_TEXT =
    R"({"quality":null,"resolution":null,"ocr_lang":null,"target_max_bytes":null,)"
    R"("archive_password":null,"enabled_optin":[],"stt_model":null,"extra":{}})";

// Each unsigned field is set to the largest value of its width, so any narrowing would show. The
// 30-second timeout is set but must not appear in the text. extra comes out with "A" before "b"
// because 0x41 sorts below 0x62.
TEST(OptionsText, WritesAllEightKeysInTheirOrder) {
  EXPECT_EQ(write_options_text(ConvertOptions{}), UNSET_TEXT);

  ConvertOptions all;
  all.quality = 255;
  all.resolution = 4294967295u;
  all.ocr_lang = "eng+deu";
  all.target_max_bytes = 18446744073709551615ull;
  all.archive_password = "pw";
  all.enabled_optin = {"ai-stt", "vector-eps-ps"};
  all.stt_model = "turbo";
  all.extra = {{"b", "2"}, {"A", "1"}};
  all.timeout = std::chrono::seconds(30);
  EXPECT_EQ(write_options_text(all),
            R"({"quality":255,"resolution":4294967295,"ocr_lang":"eng+deu",)"
            R"("target_max_bytes":18446744073709551615,"archive_password":"pw",)"
            R"("enabled_optin":["ai-stt","vector-eps-ps"],"stt_model":"turbo",)"
            R"("extra":{"A":"1","b":"2"}})");
}

TEST(OptionsText, EscapesOnlyWhatJsonNeeds) {
  ConvertOptions options;
  options.archive_password = std::string("a\nb\x01\"\\/\b\t\f\r\x7f") + "\xc3\xa9";
  const std::string text = write_options_text(options);
  EXPECT_NE(text.find(R"("archive_password":"a\nb\u0001\"\\/\b\t\f\r)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << text;
}

// Chooses values at the edges: quality 0, and an empty ocr_lang that must stay distinct from
// unset. The list holds a repeated entry and one containing a comma. extra includes an empty key.
// timeout is cleared before comparing because the text never carries it.
TEST(OptionsText, RoundTripsEveryField) {
  ConvertOptions options;
  options.quality = 0;
  options.resolution = 72;
  options.ocr_lang = "";
  options.target_max_bytes = 1;
  options.archive_password = "p\"w\\\n\x1f\xe2\x82\xac";
  options.enabled_optin = {"x", "x", "a,b"};
  options.stt_model = "small";
  options.extra = {{"MC_X", "1"}, {"lower key", "\t"}, {"", ""}};
  options.timeout = std::chrono::milliseconds(1500);
  auto read = read_options_text(write_options_text(options));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  options.timeout.reset();
  EXPECT_EQ(*read, options);

  auto unset = read_options_text(UNSET_TEXT);
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, ConvertOptions{});
}

ConvertOptions with_quality(std::uint8_t q) {
  ConvertOptions o;
  o.quality = q;
  return o;
}

// Each table reads only one alternative of expected. Successes use ConvertOptions and failures use
// the error string, and std::get throws if a case holds the other one.
struct ReadCase {
  const char* what;
  std::string text;
  std::variant<ConvertOptions, std::string> expected;  // the options, or the error text
};

// Keys missing from an object keep their defaults. An array of three fills only quality,
// resolution and ocr_lang. A key repeated inside extra is accepted, with the later value kept. A
// repeated top-level field is refused in the next test.
TEST(OptionsText, ReadsObjectAndArrayForms) {
  ConvertOptions first_three;
  first_three.quality = 1;
  first_three.resolution = 2;
  first_three.ocr_lang = "eng";
  ConvertOptions all_eight = first_three;
  all_eight.target_max_bytes = 4;
  all_eight.archive_password = "pw";
  all_eight.enabled_optin = {"ocr"};
  all_eight.stt_model = "turbo";
  all_eight.extra = {{"K", "v"}};
  ConvertOptions later_extra;
  later_extra.extra = {{"A", "2"}};

  const ReadCase cases[] = {
      {"empty object", "{}", ConvertOptions{}},
      {"white space around", " \t\r\n{}\n ", ConvertOptions{}},
      {"one field", R"({"quality":80})", with_quality(80)},
      {"unknown keys are skipped", R"({"colour":[1,{"a":null}],"quality":80,"x":"y"})",
       with_quality(80)},
      {"keys in any order", R"({"extra":{},"quality":80,"enabled_optin":[]})", with_quality(80)},
      {"nulls everywhere they may be",
       R"({"quality":null,"resolution":null,"ocr_lang":null,"target_max_bytes":null,)"
       R"("archive_password":null,"stt_model":null})",
       ConvertOptions{}},
      {"later key inside extra wins", R"({"extra":{"A":"1","A":"2"}})", later_extra},
      {"array of three", R"([1,2,"eng"])", first_three},
      {"array of eight", R"([1,2,"eng",4,"pw",["ocr"],"turbo",{"K":"v"}])", all_eight},
      {"quality at its largest", R"({"quality":255})", with_quality(255)},
  };
  // ASSERT_TRUE returns from the test, so the first case that fails to read hides the cases after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_options_text(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, std::get<ConvertOptions>(c.expected));
  }
}

// Formats an error the way the expected strings are written. A line of 0 leaves the position out.
std::string error_text(const StoreError::Json& e) {
  return e.line == 0 ? e.message
                     : e.message + " at line " + std::to_string(e.line) + " column " +
                           std::to_string(e.column);
}

// Positions name the last character read. An empty text gives column 0, "null" gives column 4 and
// "7" gives column 1. Lines count from 1, as the later-line case shows. A null for a field counts
// as giving it, so a second "quality" after null is still a duplicate. The array form needs at
// least the first three fields. Past eight elements, the rest is refused as trailing characters.
TEST(OptionsText, RefusesWhatIsNotOptions) {
  // 128 opening brackets, inside the object's own nesting. The failure is reported at column 132,
  // which is the 127th '[' after the five characters of {"x":.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const ReadCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"cut off in an object", R"({"quality":1)", "EOF while parsing an object at line 1 column 12"},
      {"cut off in a list", R"({"enabled_optin":["a")",
       "EOF while parsing a list at line 1 column 21"},
      {"cut off in a string", R"({"ocr_lang":"en)",
       "EOF while parsing a string at line 1 column 15"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct ConvertOptions at line 1 column 3"},
      {"null", "null", "invalid type: unit value, expected struct ConvertOptions at line 1 column 4"},
      {"a number", "7", "invalid type: integer `7`, expected struct ConvertOptions at line 1 column 1"},
      {"quality too large", R"({"quality":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"quality negative", R"({"quality":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"quality with a fraction", R"({"quality":80.5})",
       "invalid type: floating point `80.5`, expected u8 at line 1 column 15"},
      {"resolution past 32 bits", R"({"resolution":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {"size negative", R"({"target_max_bytes":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 22"},
      {"quality twice", R"({"quality":1,"quality":2})",
       "duplicate field `quality` at line 1 column 22"},
      {"quality twice, first null", R"({"quality":null,"quality":2})",
       "duplicate field `quality` at line 1 column 25"},
      {"text field given a number", R"({"ocr_lang":5})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"list given null", R"({"enabled_optin":null})",
       "invalid type: unit value, expected a sequence at line 1 column 21"},
      {"list of numbers", R"({"enabled_optin":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"extra given null", R"({"extra":null})",
       "invalid type: unit value, expected a map at line 1 column 13"},
      {"extra value not a string", R"({"extra":{"A":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 18"},
      {"array of two", "[1,2]",
       "invalid length 2, expected struct ConvertOptions with 8 elements at line 1 column 5"},
      {"empty array", "[]",
       "invalid length 0, expected struct ConvertOptions with 8 elements at line 1 column 2"},
      {"array of nine", R"([1,2,"eng",4,"pw",[],"turbo",{},9])",
       "trailing characters at line 1 column 33"},
      {"text after the object", "{} x", "trailing characters at line 1 column 4"},
      {"trailing comma", R"({"quality":1,})", "trailing comma at line 1 column 14"},
      {"key not a string", "{quality:1}", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"quality" 1})", "expected `:` at line 1 column 12"},
      {"error on a later line", "{\n  \"quality\": 1,\n  \"extra\": []\n}",
       "invalid type: sequence, expected a map at line 3 column 11"},
      {"nested too deep", R"({"x":)" + deep + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  // Each case must fail, and the formatted error must equal the expected text exactly, including
  // line and column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_options_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(error_text(read.error()), std::get<std::string>(c.expected));
  }
}

}  // namespace
}  // namespace vantorix::store
