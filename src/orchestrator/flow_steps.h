// Inside the orchestrator: the steps the archive and comic-book flows share (running a
// pack's wrapper program, absolute paths, the "archives" pack, and listing the folders the
// programs fill). Not part of the module's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/orchestrator.h"
#include "platform/platform.h"
#include "scheduler/scheduler.h"

namespace vantorix::orchestrator {

using StepResult = std::expected<void, std::string>;

// ---- wrapper programs ------------------------------------------------------------------

// How one run of a wrapper program ended, before the caller words it.
struct ToolExited {
  platform::ExitStatus status;
  // The last lines of its standard error (see scheduler::LineTail), controls but line feeds
  // escaped; empty when it wrote none.
  std::string error_text;
};
struct ToolCanceled {};
struct ToolLaunchFailed {
  base::IoError error;
};
struct ToolWaitFailed {
  base::IoError error;
};
// Stopped by a bound of its own or of the whole flow; `message` says which.
struct ToolStopped {
  std::string message;
};
using ToolEnd = std::variant<ToolExited, ToolCanceled, ToolLaunchFailed, ToolWaitFailed, ToolStopped>;

// What a wrapper program's run may write.
struct ToolBounds {
  // The folders it writes in: each file system's free space is watched (see SpaceWatch), the
  // temporary folder's always, since each wrapper has its own TMPDIR there.
  std::vector<std::filesystem::path> writes_to;
  // The most it may write on the file system of the first of `writes_to`, and the message
  // that stops it past that.
  std::optional<std::uint64_t> write_limit;
  std::string past_write_limit;
};

// The bounds of the whole of a flow that runs many wrapper programs one after another on
// this thread. While it lives, a wrapper run on this thread that is still running at the
// deadline is stopped with `message`, and one started after it is not started (the flow asks
// `passed` between its steps too); and every such run watches the free space of `writes_to`
// (the flow's scratch and output folders) beside its own. Limits nest: an inner one never
// outlasts the outer.
class WholeFlowLimit {
 public:
  WholeFlowLimit(std::chrono::nanoseconds limit, std::string message,
                 std::vector<std::filesystem::path> writes_to = {});
  ~WholeFlowLimit();
  WholeFlowLimit(const WholeFlowLimit&) = delete;
  WholeFlowLimit& operator=(const WholeFlowLimit&) = delete;

  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }
  const std::string& message() const { return message_; }
  const std::vector<std::filesystem::path>& writes_to() const { return writes_to_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::string message_;
  std::vector<std::filesystem::path> writes_to_;
  const WholeFlowLimit* outer_;
};

// The innermost limit on this thread's flow, or null.
const WholeFlowLimit* current_flow_limit();

// Runs `command` to its end on this thread: standard input and output the null device,
// standard error collected (drained while it runs, its last lines kept). Polls every 20 ms;
// when `cancel` is set, or a bound (`bounds`, the flow's limit) is passed, stops the child's
// whole process tree and waits for it.
ToolEnd run_tool_to_end(platform::Invocation command, const scheduler::CancelFlag& cancel,
                        const ToolBounds& bounds = {});

// The wrapper programs the flows run; each words its failures in its own way.
enum class WrapperTool {
  Archive,     // "bin/archive-extract" and "bin/archive-create"
  Pdf,         // "bin/pdf-tools" and "bin/images-to-pdf": exit status 3 is success too
  RenderPage,  // "bin/pdf-render"
  BuildEpub,   // "bin/pandoc-convert"
  ConvertPage, // "bin/vips", a comic page made one an EPUB reader shows
};

// What a wrapper program that succeeded said on standard error (the last lines, as a failure
// would show them; empty when it wrote none), or the message of its failure.
using ToolResult = std::expected<std::string, std::string>;

// Runs `command` to its end (see run_tool_to_end) and words how it ended. `action` follows
// the tool's name in the messages ("archive extract", "pdf split"); the comic tools' own
// names say what they do and take none.
ToolResult run_wrapper_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                            WrapperTool tool, std::string_view action = {},
                            const ToolBounds& bounds = {});

// The start of the names of an extraction's work folders directly in its target. No entry of
// an archive takes such a name there.
inline constexpr std::string_view kExtractionWorkPrefix = ".vantorix-extract.";

// Where a tree that holds a folder of the target's now is, and whether it is kept for good:
// not, where nothing could keep it from the removal of a later run's leftovers.
struct KeptTree {
  std::filesystem::path path;
  bool for_good = true;
};
// Keeps the tree of a move from every removal, when it holds a folder of the target's that
// could not be put back (see move_extracted_entries), and says where the tree now is.
using KeepTree = std::function<KeptTree()>;

// Moves the checked entries of an extraction, unpacked in `tree`, into `target` (on the same
// file system): entries the target lacks and files that replace files, each by one rename,
// into the folders both hold. Every entry is checked first, so a failure to place one
// ("cannot extract a/b: a file of that name is in the way", or a top-level entry named like
// an extraction's work folder) leaves the target as it was. Once the first entry moves, the
// move runs to its end even when an ending by a signal comes; one that fails part-way names
// the entries of `archive_name` that landed. A file the plan replaces may have become a
// folder meanwhile: the move then fails and the folder is put back; where even that fails,
// `keep_tree` is called before the move ends (an ending waits for it) and the message names
// where the folder is kept (or, where it could not be kept for good, that a later extraction
// would remove it). Without `keep_tree` the folder is left in the tree.
StepResult move_extracted_entries(const std::filesystem::path& tree, const std::filesystem::path& target,
                                  const std::string& archive_name, const KeepTree& keep_tree = {});

namespace detail {
// Where a move of extracted entries stands, for tests that change the target meanwhile.
enum class MoveStage {
  Planned,    // every entry is planned, none moved ("")
  Exchanged,  // an entry was exchanged with the target's entry of its name, not yet checked
  Landed,     // an entry landed
};
// Called on the moving thread with the stage and the entry's place below the tops; empty
// (the default) does nothing.
void set_entry_move_hook(std::function<void(MoveStage, const std::string&)> hook);

}  // namespace detail

// `path` when absolute, else the current folder joined with it (nothing resolved).
std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path);

// ---- flow packs and folder listings ---------------------------------------------------

// The flow's pack `pack`, installed when it is not (no downloads reported), announced to
// `sink` as PackReady. Keep it while the pack's programs run.
std::expected<ReadyPack, std::string> ensure_flow_pack(
    std::string_view pack, const std::filesystem::path& origin, const ArchiveSink& sink);

// What a folder listing holds, and in which order.
struct FolderListing {
  enum class Order {
    Path,     // component by component, each by its bytes
    Natural,  // natural page order (see natural_less)
  };
  // Enters every subfolder and lists what lies below it, not the folder itself; a link to a
  // folder is listed, never entered.
  bool recursive = false;
  // Lists regular files alone: no folder, no link, no entry whose kind cannot be looked at.
  bool regular_files_only = false;
  Order order = Order::Path;
  // The folders directly in the listed folder that are left out, entries below them too, by
  // name (none when null): what the system itself works in there.
  bool (*skip_top_folder)(const std::string& name) = nullptr;
};

// Appends the entries of `folder` (each joined to it) as `how` says, then sorts the ones it
// appended. A folder that cannot be opened fails as "reading {folder}: {reason}"; what the
// call appended before a failure stays.
StepResult list_folder(const std::filesystem::path& folder, const FolderListing& how,
                       std::vector<std::filesystem::path>& entries);

}  // namespace vantorix::orchestrator
