// The JSON reader on hostile text. The first byte picks what is read:
//   even:      one value of any kind is skipped and the text must end there; the verdict
//              is compared with an independent parser's on texts that are UTF-8;
//   1 (mod 4): a record that uses every typed read (scalars, optionals, lists, maps,
//              variants, nested records in both forms);
//   3 (mod 4): a record of a string list and a number list, which must read back the
//              same after the writer has written it.
// Every error must carry a position inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base.h"
#include "json/json.h"

namespace json = vantorix::json;

namespace {

// An error's line and column must point into the text (the column may be one past the
// end of its line, where reading stopped).
void check_position(std::string_view text, const json::Error& error) {
  if (!error.has_position()) return;
  std::size_t line = 1;
  std::size_t start = 0;
  while (line < error.line) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) std::abort();  // past the last line
    start = nl + 1;
    ++line;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  if (error.column > end - start + 1) std::abort();
  (void)error.text();
}

// "\uD800" to "\uDFFF", in either case.
bool has_surrogate_escape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A number with an exponent or too many digits for a double to hold exactly.
bool may_overflow_double(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 15) return true;
      continue;
    }
    if ((c == 'e' || c == 'E') && digits > 0) return true;
    if (c != '.') digits = 0;
  }
  return false;
}

struct Inner {
  std::string name;
  std::optional<std::uint64_t> level;
};

json::Result<Inner> read_inner(json::Reader& r) {
  static constexpr json::Field fields[] = {{"name", json::Presence::Required},
                                           {"level", json::Presence::Optional}};
  Inner inner;
  auto done = r.read_record("struct Inner", fields, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return json::store(r.read_string(), inner.name);
    return json::store(r.read_optional_unsigned(16), inner.level);
  });
  if (!done) return std::unexpected(done.error());
  return inner;
}

json::Result<void> read_everything(json::Reader& r) {
  static constexpr json::Field fields[] = {
      {"text", json::Presence::Required},     {"flag", json::Presence::Defaulted},
      {"u8", json::Presence::Defaulted},      {"u64", json::Presence::Defaulted},
      {"i8", json::Presence::Defaulted},      {"i64", json::Presence::Defaulted},
      {"f", json::Presence::Defaulted},       {"maybe", json::Presence::Optional},
      {"list", json::Presence::Defaulted},    {"map", json::Presence::Defaulted},
      {"kind", json::Presence::Defaulted},    {"inner", json::Presence::Defaulted},
      {"skipped", json::Presence::Defaulted}, {"nullable", json::Presence::Defaulted},
  };
  static constexpr std::string_view kinds[] = {"CiscoOrigin", "OptIn", "Other"};
  std::string text;
  bool flag = false;
  std::uint64_t u = 0;
  std::int64_t s = 0;
  double f = 0;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::size_t kind = 0;
  std::vector<Inner> inners;
  bool was_null = false;
  return r.read_record("struct Everything", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), text);
      case 1: return json::store(r.read_bool(), flag);
      case 2: return json::store(r.read_unsigned(8), u);
      case 3: return json::store(r.read_unsigned(64), u);
      case 4: return json::store(r.read_signed(8), s);
      case 5: return json::store(r.read_signed(64), s);
      case 6: return json::store(r.read_float(), f);
      case 7: return json::store(r.read_optional_string(), maybe);
      case 8: return json::store(r.read_string_list(), list);
      case 9: return json::store(r.read_string_map(), map);
      case 10: return json::store(r.read_variant(kinds), kind);
      case 11:
        return r.read_array([&]() -> json::Result<void> {
          auto inner = read_inner(r);
          if (!inner) return std::unexpected(inner.error());
          inners.push_back(std::move(*inner));
          return {};
        });
      case 12:
        return r.read_map([&](std::string) { return r.skip_value(); });
      default: return json::store(r.read_null(), was_null);
    }
  });
}

struct Lists {
  std::vector<std::string> texts;
  std::vector<double> numbers;
};

json::Result<Lists> read_lists(json::Reader& r) {
  static constexpr json::Field fields[] = {{"texts", json::Presence::Defaulted},
                                           {"numbers", json::Presence::Defaulted}};
  Lists lists;
  auto done = r.read_record("struct Lists", fields, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return json::store(r.read_string_list(), lists.texts);
    return r.read_array([&]() -> json::Result<void> {
      auto number = r.read_float();
      if (!number) return std::unexpected(number.error());
      lists.numbers.push_back(*number);
      return {};
    });
  });
  if (!done) return std::unexpected(done.error());
  return lists;
}

// Texts read from UTF-8 are UTF-8 (escapes cannot make lone surrogates), and what the
// writer makes of them reads back unchanged; numbers come back equal.
void check_round_trip(std::string_view text) {
  auto read = json::read_document(text, read_lists);
  if (!read) {
    check_position(text, read.error());
    return;
  }
  if (vantorix::base::is_valid_utf8(text)) {
    for (const auto& t : read->texts) {
      if (!vantorix::base::is_valid_utf8(t)) std::abort();
    }
  } else {
    return;  // the writer expects UTF-8
  }
  for (auto layout : {json::Layout::Compact, json::Layout::Indented}) {
    json::Writer w(layout);
    w.begin_object().key("texts").begin_array();
    for (const auto& t : read->texts) w.string(t);
    w.end_array().key("numbers").begin_array();
    for (double n : read->numbers) w.float_number(n);
    w.end_array().end_object();
    auto again = json::read_document(w.text(), read_lists);
    if (!again || again->texts != read->texts || again->numbers != read->numbers) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto read = json::read_document(text, [](json::Reader& r) { return r.skip_value(); });
    if (!read) check_position(text, read.error());
    // The other parser has no nesting limit, refuses bytes that are not UTF-8, checks
    // surrogate escapes in strings that are only skipped, and ends the text at a NUL.
    const bool comparable = vantorix::base::is_valid_utf8(text) && !has_surrogate_escape(text) &&
                            text.find('\0') == std::string_view::npos &&
                            (read || read.error().message != "recursion limit exceeded");
    // It also refuses numbers too large for a double, which skipping does not check.
    if (comparable && read.has_value() != nlohmann::json::accept(text) &&
        !(read.has_value() && may_overflow_double(text))) {
      std::abort();
    }
  } else if (data[0] % 4 == 1) {
    auto read = json::read_document(text, read_everything);
    if (!read) check_position(text, read.error());
  } else {
    check_round_trip(text);
  }
  return 0;
}
