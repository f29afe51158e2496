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
  std::variant<Detected, EngineChosen, Caveat, Downloading, PackReady, Progress> value;
};

// What the archive flows and the comic-book flow report.
struct ArchiveEvent {
  struct Entry {
    std::filesystem::path path;
  };
  using Progress = ProgressEvent::Progress;
  using PackReady = ProgressEvent::PackReady;
  std::variant<Entry, Progress, PackReady> value;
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
