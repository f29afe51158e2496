// One conversion from input file to committed output: detection, the choice of a direct
// route or a two-step chain, the packs the engine needs, the engine run (or the search for
// a quality that meets a size limit), and the events reported along the way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/common.h"
#include "engine-registry/engine_registry.h"
#include "scheduler/scheduler.h"

namespace vantorix::orchestrator {

// ---- events ----------------------------------------------------------------

// What one conversion reports, in the order it happens.
struct ProgressEvent {
  struct Detected {
    std::string format;
    std::string method;  // "Magic" or "Extension"
  };
  struct EngineChosen {
    std::string name;  // "Libheif", or "Poppler → Kokoro" for a chain
  };
  struct Caveat {
    std::string text;
  };
  struct Downloading {
    std::optional<std::uint64_t> total;
    std::string pack;
    std::uint64_t done = 0;
  };
  struct PackReady {
    std::string pack;
    std::filesystem::path path;
  };
  struct Progress {
    float fraction = 0;
  };
  // What the engine of a conversion that succeeded says it left out or changed: one note,
  // reported after the output has been committed.
  struct Note {
    std::string text;
  };
  std::variant<Detected, EngineChosen, Caveat, Downloading, PackReady, Progress, Note> value;
};

// What the archive flows and the comic-book flow report.
struct ArchiveEvent {
  struct Entry {
    std::filesystem::path path;
  };
  using Progress = ProgressEvent::Progress;
  using PackReady = ProgressEvent::PackReady;
  // What the extraction tool noted while it succeeded (entries it left out, and why).
  using Caveat = ProgressEvent::Caveat;
  std::variant<Entry, Progress, PackReady, Caveat> value;
};

using ProgressSink = std::function<void(ProgressEvent)>;
using ArchiveSink = std::function<void(ArchiveEvent)>;

// ---- one conversion --------------------------------------------------------

struct ConvertRequest {
  std::filesystem::path input;
  std::string target;  // a format id ("jpg") or an operation id ("searchable-pdf")
  std::filesystem::path origin;  // "https://..." base address, origin folder or offline bundle
  // A file path, a folder (text ending in "/" or "\", or an existing folder), or none:
  // beside the input.
  std::optional<std::filesystem::path> output;
  common::CollisionPolicy policy = common::CollisionPolicy::Suffix;
  common::ConvertOptions options;
  scheduler::CancelFlag cancel = scheduler::new_cancel_flag();
  ProgressSink progress = [](ProgressEvent) {};
};

// The committed output's path, or one message text.
using ConvertOutcome = std::expected<std::filesystem::path, std::string>;

ConvertOutcome convert_file(const ConvertRequest& request);

// Whether converting `input` to `target` runs a heavy route (for a chain: its second hop).
bool route_is_heavy(const engine_registry::EngineRegistry& registry,
                    const std::filesystem::path& input, std::string_view target);

// The extension the output of converting `input` to `target` gets.
std::string output_extension_for(const engine_registry::EngineRegistry& registry,
                                 const std::filesystem::path& input, std::string_view target);

// Where an output goes when the caller named a file or a folder.
std::filesystem::path resolve_output_path(std::filesystem::path requested,
                                          const std::filesystem::path& input,
                                          std::string_view extension);

// A fresh name "mc-{prefix}-{pid}-{n}[.{ext}]" in the private scratch folder; creates nothing.
std::filesystem::path unique_scratch_path(std::string_view prefix,
                                          std::optional<std::string_view> extension);

std::string convert_error_text(const common::ConvertError& error);

// True for the lossy image targets the target-size search applies to (any case).
bool is_lossy_format(std::string_view target);

}  // namespace vantorix::orchestrator

// ---- batches, archive flows and natural page order ---------------------------------

#include <vector>

namespace vantorix::orchestrator {

// What a batch reports; `index` is the input's position in the list given to `run_batch`.
struct BatchEvent {
  struct Started {  // the job holds its permit and begins
    std::filesystem::path input;
    std::uint64_t index = 0;
  };
  struct Job {  // one progress event of the job's conversion
    ProgressEvent event;
    std::uint64_t index = 0;
  };
  struct Done {
    std::filesystem::path output;
    std::uint64_t index = 0;
  };
  struct Failed {
    std::string message;
    std::uint64_t index = 0;
  };
  std::variant<Started, Job, Done, Failed> value;
};

// Called from several worker threads at once: it must be safe for that.
using BatchSink = std::function<void(BatchEvent)>;

// Converts every input to `target`, bounded by a light and a heavy permit pool of the
// batch's own: each pool serves its inputs in input order on as many worker threads as it
// has permits. The packs the inputs need are installed first, each once. Returns one entry
// per input, in input order; a job that never ran (canceled before it began) holds
// "canceled". With `out_dir`, each output is named after its input with only the last
// extension replaced.
std::vector<ConvertOutcome> run_batch(const std::vector<std::filesystem::path>& inputs,
                                      std::string_view target,
                                      const std::filesystem::path& origin,
                                      const std::optional<std::filesystem::path>& out_dir,
                                      common::CollisionPolicy policy,
                                      const common::ConvertOptions& options,
                                      const scheduler::CancelFlag& cancel,
                                      const BatchSink& sink);

// Unpacks `input` into `dest` (made if needed) with the "archives" pack's extractor. Returns
// every file below `dest` afterwards, in path order, component by component.
std::expected<std::vector<std::filesystem::path>, std::string> extract_archive(
    const std::filesystem::path& input, const std::filesystem::path& dest,
    const common::ConvertOptions& options, const std::filesystem::path& origin,
    const scheduler::CancelFlag& cancel, const ArchiveSink& sink);

// Packs `inputs` into the archive `output`; returns the archive's absolute path.
std::expected<std::filesystem::path, std::string> create_archive(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
    const common::ConvertOptions& options, const std::filesystem::path& origin,
    const scheduler::CancelFlag& cancel, const ArchiveSink& sink);

// Extracts `input` into a scratch folder and packs its contents into `output`.
std::expected<std::filesystem::path, std::string> recompress_archive(
    const std::filesystem::path& input, const std::filesystem::path& output,
    const common::ConvertOptions& options, const std::filesystem::path& origin,
    const scheduler::CancelFlag& cancel, const ArchiveSink& sink);

// Natural page order: digit runs compare by value, letters without regard to ASCII case
// (capitals first on a tie); true when `a` sorts strictly before `b`.
bool natural_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Stable sort of a page list in natural order.
void sort_natural(std::vector<std::filesystem::path>& pages);

}  // namespace vantorix::orchestrator
