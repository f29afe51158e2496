// The JSON records of `vantorix --json`: the success envelope, the error record with its
// stable codes, the result of one converted input, and the text under which paths appear.
// The builders write nothing; the sub-command writes the finished record (`print_record`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace vantorix::cli {

// The stable error codes; clients compare their texts.
enum class ErrorCode : std::uint8_t {
  NoRoute,
  UnknownFormat,
  Unreadable,
  NoInputs,
  BadUsage,
  PackFailed,
  Failed,
};

// "no-route", "unknown-format", "unreadable", "no-inputs", "bad-usage", "pack-failed", "failed".
std::string_view error_code_text(ErrorCode code);

// A failure of the command line itself, with the code it was made with.
struct ErrorRecord {
  std::string message;
  ErrorCode code = ErrorCode::Failed;
};

// The outcome of converting one input: the output written, or the failure's message.
using InputOutcome = std::expected<std::filesystem::path, std::string>;

// {"ok":true,"schema":1} plus every key of an object payload; any other payload is dropped.
json::Value build_ok_record(json::Value payload);

// {"code","error","input"?,"ok":false,"schema":1}; "input" only when `input` is given.
json::Value build_error_record(const ErrorRecord& record,
                               const std::optional<std::filesystem::path>& input);

// {"input","ok":true,"output"} or {"code","error","input","ok":false}; no "schema".
json::Value build_input_result(const std::filesystem::path& input, const InputOutcome& outcome);

// The code of a conversion failure, derived from its message.
std::string_view classify_error_code(std::string_view message);

// The path as JSON shows it: canonical when it exists, else joined onto the current
// folder (nothing resolved), else as given; never fails.
std::string absolute_path_text(const std::filesystem::path& path);

// Writes the record's compact text and a line feed to standard output in one write.
void print_record(const json::Value& record);

}  // namespace vantorix::cli
