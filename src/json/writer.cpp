#include "json/json.h"

namespace vantorix::json {

std::string quoted(std::string_view text) { std::string out; append_quoted(out, text); return out; }
void append_quoted(std::string& out, std::string_view text) { out += '"'; out += text; out += '"'; }

Writer::Writer(Layout layout) : layout_(layout) {}
Writer& Writer::begin_object() { return *this; }
Writer& Writer::end_object() { return *this; }
Writer& Writer::begin_array() { return *this; }
Writer& Writer::end_array() { return *this; }
Writer& Writer::key(std::string_view) { return *this; }
Writer& Writer::string(std::string_view) { return *this; }
Writer& Writer::unsigned_number(std::uint64_t) { return *this; }
Writer& Writer::signed_number(std::int64_t) { return *this; }
Writer& Writer::boolean(bool) { return *this; }
Writer& Writer::null() { return *this; }
void Writer::before_value() {}

std::string write_compact(const Value& value) { return value.dump(); }
std::string write_indented(const Value& value) { return value.dump(2); }

}  // namespace vantorix::json
