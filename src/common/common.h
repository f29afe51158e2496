// What every conversion step shares: the options of a conversion, output names and the
// collision policy, staged outputs that are committed by one rename, and the error of one
// engine step with its fixed texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "engine-registry/engine_registry.h"
#include "platform/platform.h"

namespace vantorix::common {

// ---- conversion options -------------------------------------------------------------

// The options of one conversion. `timeout` is never saved with a preset.
struct ConvertOptions {
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> resolution;
  std::optional<std::string> ocr_lang;
  std::optional<std::uint64_t> target_max_bytes;
  std::optional<std::string> archive_password;
  std::vector<std::string> enabled_optin;
  std::optional<std::string> stt_model;
  std::map<std::string, std::string> extra;  // ordered by key
  std::optional<std::chrono::nanoseconds> timeout;

  bool operator==(const ConvertOptions&) const = default;
};

// ---- output names -------------------------------------------------------------------

// What happens at commit time when the destination exists.
enum class CollisionPolicy : std::uint8_t {
  Suffix = 0,     // the first free numbered name, "photo (1).jpg"; nothing is replaced
  Overwrite = 1,  // the existing file is replaced
  Skip = 2,       // the existing file stays, the new output is dropped
};

// "suffix", "overwrite", "skip".
std::string_view collision_policy_text(CollisionPolicy policy);
std::optional<CollisionPolicy> parse_collision_policy(std::string_view text);

// Renders an output-name template: "{name}" (the stem), "{date}" (UTC, 2026-03-07),
// "{time}" (UTC, 091505) and "{n}" (the counter, "1" without one) are replaced in that
// order; slashes become "-"; white space and then dots are trimmed from both ends. An empty
// result gives `stem` unchanged. A clock reading before 1970 renders as 1970-01-01 00:00:00.
std::string render_output_name(std::string_view template_, std::string_view stem,
                               std::optional<std::uint32_t> counter,
                               std::chrono::system_clock::time_point now);

// `path` when nothing can be found there, else the first free "stem (i).ext" beside it
// (i from 1), else `path` itself. A snapshot: the name may be taken by the time it is used.
std::filesystem::path unique_output_path(const std::filesystem::path& path);

// ---- staged outputs -----------------------------------------------------------------

// An output under construction: the engine writes `staging_path`, a dot-name beside the
// destination; `commit_staged_output` moves it to its final name. Dropped uncommitted, it
// deletes its staging file, and so does the program's ending by a signal while it lives.
// Owned by one operation, never shared between threads.
class StagedOutput {
 public:
  StagedOutput(std::filesystem::path final_path, std::filesystem::path staging_path)
      : final_path_(std::move(final_path)),
        staging_path_(std::move(staging_path)),
        removed_on_signal_(staging_path_) {}
  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&& other) noexcept;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput() { discard(); }

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& staging_path() const { return staging_path_; }
  bool committed() const { return committed_; }

 private:
  friend struct StagedOutputAccess;
  void discard();

  std::filesystem::path final_path_;
  std::filesystem::path staging_path_;
  bool committed_ = false;
  platform::RemovedOnSignal removed_on_signal_;
};

// Creates the destination's folder (with its parents) and picks a staging name in it:
// ".{stem}.{pid}.{n}.part.{ext}", n from one process-wide counter. Creates no file.
base::IoResult<StagedOutput> stage_output(const std::filesystem::path& destination);

// The outcome of a commit: the path the output now has, or none when `Skip` left an
// existing destination alone.
struct CommitOutcome {
  std::optional<std::filesystem::path> path;
  bool skipped() const { return !path.has_value(); }
};

// The message of a commit whose staging file is missing.
inline constexpr std::string_view NO_STAGED_OUTPUT =
    "engine produced no output at the staged temp path";

// The message of a commit whose staging path holds a link, a folder or another special file,
// which is removed instead of committed.
inline constexpr std::string_view STAGED_OUTPUT_NOT_A_FILE = "the engine's output is not a regular file";

// Moves the staging file to its final name under `policy`. Under `Suffix` and `Skip` the
// move never replaces a file: a name taken meanwhile moves `Suffix` on to the next number
// and makes `Skip` skip. The staged output is consumed; uncommitted, its file is deleted.
base::IoResult<CommitOutcome> commit_staged_output(StagedOutput staged, CollisionPolicy policy);

// ---- conversion error ---------------------------------------------------------------

// The error of one engine step.
struct ConvertError {
  struct EngineFailed {
    std::string engine;  // the engine's display name
    std::string detail;
    std::int32_t status;  // -1 when the program could not be started
  };
  struct Canceled {};
  struct Timeout {
    std::chrono::nanoseconds after;  // the limit, not a measured time
  };
  struct Io {
    base::IoError error;
  };

  std::variant<EngineFailed, Canceled, Timeout, Io> value;
};

// "engine `{}` exited with status {}: {}", "job was canceled", "engine timed out after {}",
// or the I/O error's own text.
std::string display_convert_error(const ConvertError& error);

// "{program} exited unsuccessfully", with the route's program text as the table holds it.
std::string format_exit_failure(std::string_view program);

// `EngineFailed` with status 0 for an output that `Skip` dropped.
ConvertError skipped_output_error(const engine_registry::Route& route);

}  // namespace vantorix::common
