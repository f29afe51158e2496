#include "json/json.h"

namespace vantorix::json {

class Reader::Impl {};

namespace {
Error not_done() { return Error{"not implemented", 0, 0}; }
}  // namespace

std::string Error::text() const { return message; }

Reader::Reader(std::string_view) : impl_(std::make_unique<Impl>()) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<std::string> Reader::read_string() { return std::unexpected(not_done()); }
Result<bool> Reader::read_bool() { return std::unexpected(not_done()); }
Result<std::uint64_t> Reader::read_unsigned(unsigned) { return std::unexpected(not_done()); }
Result<std::int64_t> Reader::read_signed(unsigned) { return std::unexpected(not_done()); }
Result<double> Reader::read_float() { return std::unexpected(not_done()); }
Result<bool> Reader::read_null() { return std::unexpected(not_done()); }
Result<std::optional<std::string>> Reader::read_optional_string() { return std::unexpected(not_done()); }
Result<std::optional<std::uint64_t>> Reader::read_optional_unsigned(unsigned) { return std::unexpected(not_done()); }
Result<void> Reader::skip_value() { return std::unexpected(not_done()); }
Result<void> Reader::read_array(const std::function<Result<void>()>&, std::string_view) { return std::unexpected(not_done()); }
Result<void> Reader::read_map(const std::function<Result<void>(std::string)>&, std::string_view) { return std::unexpected(not_done()); }
Result<std::vector<std::string>> Reader::read_string_list() { return std::unexpected(not_done()); }
Result<std::map<std::string, std::string>> Reader::read_string_map() { return std::unexpected(not_done()); }
Result<void> Reader::read_record(std::string_view, std::span<const Field>, const std::function<Result<void>(std::size_t)>&) { return std::unexpected(not_done()); }
Result<std::size_t> Reader::read_variant(std::span<const std::string_view>) { return std::unexpected(not_done()); }
Result<void> Reader::finish() { return std::unexpected(not_done()); }

}  // namespace vantorix::json
