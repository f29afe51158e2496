/*
 * Turns command-line outcomes into the JSON records printed under --json. Every record is a fresh
 * object. Whole-command records carry "schema" 1 and "ok", while a per-input result leaves
 * "schema" out. Failure codes come either from an ErrorCode chosen by the caller or, for
 * conversion failures, from matching text in the message. Every path goes through
 * absolute_path_text so clients see one spelling. print_record writes the finished record as one
 * compact line.
 */
#include "json_records.h"

#include <system_error>

#include "base/base.h"
#include "cli.h"
#include "platform/platform.h"

namespace vantorix::cli {

// The switch covers every enumerator, so the trailing return is reached only by a value cast from
// outside the enum.
std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::NoRoute:
      return "no-route";
    case ErrorCode::UnknownFormat:
      return "unknown-format";
    case ErrorCode::Unreadable:
      return "unreadable";
    case ErrorCode::NoInputs:
      return "no-inputs";
    case ErrorCode::BadUsage:
      return "bad-usage";
    case ErrorCode::PackFailed:
      return "pack-failed";
    case ErrorCode::Failed:
      return "failed";
  }
  return "failed";
}

// "schema" and "ok" are set first and the payload's keys are copied over them, so a payload key
// named "ok" or "schema" would replace them; a non-object payload, such as an array, adds nothing.
json::Value build_ok_record(json::Value payload) {
  json::Value record = json::Value::object();
  record["schema"] = 1;
  record["ok"] = true;
  if (payload.is_object()) {
    for (auto& [key, value] : payload.items()) record[key] = std::move(value);
  }
  return record;
}

json::Value build_error_record(const ErrorRecord& record,
                               const std::optional<std::filesystem::path>& input) {
  json::Value out = json::Value::object();
  out["schema"] = 1;
  out["ok"] = false;
  if (input) out["input"] = absolute_path_text(*input);
  out["code"] = std::string(error_code_text(record.code));
  // utf8_lossy keeps the JSON text valid even when the message holds bytes that are not UTF-8.
  out["error"] = base::utf8_lossy(record.message);
  return out;
}

json::Value build_input_result(const std::filesystem::path& input, const InputOutcome& outcome) {
  json::Value out = json::Value::object();
  out["input"] = absolute_path_text(input);
  if (outcome) {
    out["ok"] = true;
    out["output"] = absolute_path_text(*outcome);
  } else {
    out["ok"] = false;
    out["code"] = std::string(classify_error_code(outcome.error()));
    out["error"] = base::utf8_lossy(outcome.error());
  }
  return out;
}

// Order matters: a message containing both "converter pack: " and "no route for" is pack-failed.
// The last two rules match only at the start, are case-sensitive, and anything unmatched is
// "failed".
std::string_view classify_error_code(std::string_view message) {
  if (message.find("converter pack: ") != std::string_view::npos) return "pack-failed";
  if (message.find("no route for") != std::string_view::npos) return "no-route";
  if (message.find("is not wired") != std::string_view::npos) return "no-route";
  if (message.starts_with("read error:")) return "unreadable";
  if (message.starts_with("could not detect the format of")) return "unknown-format";
  return "failed";
}

std::string absolute_path_text(const std::filesystem::path& path) {
  std::filesystem::path shown = path;
  std::error_code ec;
  // canonical resolves links and `..`, but fails when the path does not exist; then the path is
  // joined onto the current folder unresolved, or shown as given if that folder is unknown.
  if (auto canonical = std::filesystem::canonical(path, ec); !ec) {
    shown = std::move(canonical);
  } else if (auto cwd = platform::current_dir()) {
    shown = *cwd / path;  // an absolute `path` replaces the folder
  }
  std::string text = base::path_text(shown);
  // Drops the four-character extended-length prefix that canonical can add on Windows, so clients
  // see an ordinary absolute path.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

void print_record(const json::Value& record) {
  write_stdout(json::write_compact(record) + "\n");
}

}  // namespace vantorix::cli
