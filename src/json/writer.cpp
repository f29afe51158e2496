/*
 * Turns JSON values into text, either compact or indented two spaces per level. append_quoted
 * escapes strings. Writer builds output one call at a time, keeping a stack with one flag per open
 * object or array that says whether it already holds an item. before_value reads that stack to
 * place commas and line breaks. write_value walks a Value recursively and drives a Writer. Each
 * end call must match an open begin, and each key must be followed by exactly one value.
 */
#include "json/json.h"

#include <cmath>

#include <fmt/format.h>

namespace vantorix::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

Writer::Writer(Layout layout) : layout_(layout) {}

// A value right after key() only clears the flag, because the key already wrote the comma and
// indentation. At top level, with an empty stack, nothing is written. Otherwise a comma goes in
// when the container already holds an item, and in Indented layout a newline follows, with two
// spaces per open level.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (layout_ == Layout::Indented) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

// The level is popped first, so the closing brace is indented one level less than the items. An
// empty object closes right after its brace, giving {} with no line break.
Writer& Writer::end_object() {
  bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && layout_ == Layout::Indented) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += '}';
  return *this;
}

Writer& Writer::end_array() {
  bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && layout_ == Layout::Indented) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  // This flag makes the next before_value skip the separator, so the key and its value stay on one
  // line.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::signed_number(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::float_number(double f) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(f)) return null();
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", f);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

namespace {

// Members come out in the order items() yields them. The default case writes null for null and for
// any type not listed.
void write_value(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      w.begin_object();
      // Objects are sorted maps: members come out in ascending byte order of the keys.
      for (const auto& [name, member] : v.items()) {
        w.key(name);
        write_value(w, member);
      }
      w.end_object();
      break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& element : v) write_value(w, element);
      w.end_array();
      break;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: w.unsigned_number(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: w.signed_number(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: w.float_number(v.get<double>()); break;
    default: w.null(); break;
  }
}

}  // namespace

std::string write_compact(const Value& value) {
  Writer w(Layout::Compact);
  write_value(w, value);
  return w.take();
}

std::string write_indented(const Value& value) {
  Writer w(Layout::Indented);
  write_value(w, value);
  return w.take();
}

}  // namespace vantorix::json
