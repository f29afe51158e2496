// Inside the orchestrator: the batch's steps, the runners of the archive and comic wrapper
// programs, and the steps the comic-book flow shares. Not part of the module's interface.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/base.h"
#include "common/common.h"
#include "orchestrator/orchestrator.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"
#include "scheduler/scheduler.h"

namespace vantorix::orchestrator {

using StepResult = std::expected<void, std::string>;

// ---- batches -------------------------------------------------------------------------

// The pack families a batch installs before its workers start, in the order it tries
// them, each once. Opt-in packs the options do not enable, and inputs that cannot be
// recognised, add nothing.
std::vector<std::string> batch_pack_families(const std::vector<std::filesystem::path>& inputs,
                                             std::string_view target,
                                             const pack_manager::Manifest& manifest,
                                             const common::ConvertOptions& options);

// Where a batch job's output goes in `out_dir`: the input's file name with its last
// extension replaced by `extension` (added when it has none).
std::filesystem::path batch_output_path(const std::filesystem::path& out_dir,
                                        const std::filesystem::path& input,
                                        std::string_view extension);

// How a batch runs its workers; `run_batch` uses the machine's default pool sizes and
// std::thread.
struct BatchSettings {
  std::size_t light_permits = 1;
  std::size_t heavy_permits = 1;
  // Starts one worker; may throw std::system_error when the system refuses a thread (the
  // pool then has fewer workers, or none, and the calling thread serves it).
  std::function<std::thread(std::function<void()>)> start_worker =
      [](std::function<void()> body) { return std::thread(std::move(body)); };
};

std::vector<ConvertOutcome> run_batch_with(const std::vector<std::filesystem::path>& inputs,
                                           std::string_view target,
                                           const std::filesystem::path& origin,
                                           const std::optional<std::filesystem::path>& out_dir,
                                           common::CollisionPolicy policy,
                                           const common::ConvertOptions& options,
                                           const scheduler::CancelFlag& cancel,
                                           const BatchSink& sink, const BatchSettings& settings);

// ---- wrapper programs ------------------------------------------------------------------

// How one run of a wrapper program ended, before the caller words it.
struct ToolExited {
  platform::ExitStatus status;
  // Its standard error, trimmed; empty when it was not UTF-8.
  std::string error_text;
};
struct ToolCanceled {};
struct ToolLaunchFailed {
  base::IoError error;
};
struct ToolWaitFailed {
  base::IoError error;
};
using ToolEnd = std::variant<ToolExited, ToolCanceled, ToolLaunchFailed, ToolWaitFailed>;

// Runs `command` to its end on this thread: standard input from the null device, standard
// error collected (drained while it runs), standard output inherited. Polls every 20 ms;
// when `cancel` is set, stops the child's whole process tree and waits for it.
ToolEnd run_tool_to_end(platform::Invocation command, const scheduler::CancelFlag& cancel);

// The "archives" pack's folder, announced to `sink` as PackReady.
std::expected<std::filesystem::path, std::string> ensure_archives_pack(
    const std::filesystem::path& origin, const ArchiveSink& sink);
// Runs "bin/archive-extract" or "bin/archive-create"; `verb` names it in messages.
StepResult run_archive_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                            std::string_view verb);
// Appends every file below `folder` (links to folders count as files).
StepResult list_files_recursive(const std::filesystem::path& folder,
                                std::vector<std::filesystem::path>& files);
// Stable sort by path, component by component, each by its bytes.
void sort_by_path(std::vector<std::filesystem::path>& paths);

// ---- comic-book flow: shared steps ------------------------------------------------

enum class ComicToolKind {
  RenderPage,  // "bin/pdf-render"
  BuildEpub,   // "bin/pandoc-convert"
};
std::string_view comic_tool_label(ComicToolKind kind);

// "bin/pdf-tools" and "bin/images-to-pdf": exit status 0 or 3 is success.
StepResult run_pdf_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                        std::string_view label);
// "bin/pdf-render" and "bin/pandoc-convert": only exit status 0 is success.
StepResult run_comic_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                          ComicToolKind kind);

// `path` when absolute, else the current folder joined with it (nothing resolved).
std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path);

// Maps one stage's progress into [start, end] of the whole conversion.
struct ScaledArchiveSink {
  const ArchiveSink& sink;
  float start = 0;
  float end = 1;
};
void scale_archive_progress(const ScaledArchiveSink& scaled, ArchiveEvent event);
// An ArchiveSink that forwards through `scaled` (which must outlive it).
ArchiveSink as_archive_sink(const ScaledArchiveSink& scaled);

// The "documents" pack's folder, announced to `sink` as PackReady.
std::expected<std::filesystem::path, std::string> ensure_documents_pack(
    const std::filesystem::path& origin, const ArchiveSink& sink);

// Archives `pages` in order as "comic.zip" in `scratch`, then moves it to `output` (by
// rename, or by copy and delete across file systems).
StepResult zip_comic_pages(const std::vector<std::filesystem::path>& pages,
                           const std::filesystem::path& output,
                           const std::filesystem::path& scratch,
                           const std::filesystem::path& origin,
                           const scheduler::CancelFlag& cancel, const ScaledArchiveSink& scaled);
// The move step of `zip_comic_pages`; `rename` is the first attempt (std::filesystem::rename
// unless a test says otherwise).
StepResult move_archive_to(
    const std::filesystem::path& archive, const std::filesystem::path& output,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&,
                             std::error_code&)>& rename);

}  // namespace vantorix::orchestrator
