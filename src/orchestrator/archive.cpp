// Archive flows: extract, create and recompress through the "archives" pack's two wrapper
// programs, which are given final paths (nothing is staged).
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "formats/formats.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/flow_steps.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchivesPack = "archives";
// The hidden folder an extraction works in, directly in its target: the prefix, the program's
// id, "-" and six characters of its own. The program holds its lease while it runs, so that
// another extraction, whatever process namespace or user it runs in, tells one at work from
// one left by a program that no longer runs.
constexpr std::string_view kWorkPrefix = ".vantorix-extract.";
// Where, inside that folder, an extractor that hands its entries over leaves those it
// unpacked and checked.
constexpr std::string_view kHandedOver = "entries";

// Whether `name` is that of an extraction's work folder.
bool is_work_folder_name(const std::string& name) {
  if (!name.starts_with(kWorkPrefix)) return false;
  int pid = 0;
  char rest[8] = {};
  int used = 0;
  return std::sscanf(name.c_str() + kWorkPrefix.size(), "%d-%7s%n", &pid, rest, &used) == 2 && pid > 0 &&
         std::strlen(rest) == 6 && name.size() == kWorkPrefix.size() + static_cast<std::size_t>(used);
}

// Removes the work folders in `target` of extractions that no longer run (one killed
// outright, or whose ending ran out of time to remove a large tree). One whose lease is held
// stays: that is an extraction at work.
void remove_leftovers_of_ended_extractions(const fs::path& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target, ec)) {
    if (is_work_folder_name(entry.path().filename().string())) platform::remove_if_abandoned(entry.path());
  }
}

// A work folder of this extraction in `target`, under its lease, registered for removal by
// an ending; or the reason there is none.
struct WorkFolder {
  fs::path path;
  platform::Lease lease;
  platform::RemovedOnSignal removed;
};
std::expected<WorkFolder, std::string> make_work_folder(const fs::path& target) {
  WorkFolder work;
  int error = 0;
  // Another extraction may take a folder for a leftover in the moment between its making and
  // its lease, and remove it: then another is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string pattern =
        (target / fmt::format("{}{}-XXXXXX", kWorkPrefix, platform::current_process_id())).native();
    error = 0;
    platform::make_and_register_as_one([&] {
      if (::mkdtemp(pattern.data()) == nullptr) {
        error = errno;
      } else {
        work.removed = platform::RemovedOnSignal(pattern, true);
      }
    });
    if (error != 0) break;
    auto lease = platform::Lease::take(pattern);
    if (lease) {
      work.path = pattern;
      work.lease = std::move(*lease);
      return work;
    }
    error = lease.error().os_error();
    // A folder that the other holds is its to remove.
    if (error != EWOULDBLOCK) platform::remove_tree(pattern);
    work.removed.release();
  }
  return std::unexpected(fmt::format("cannot make a work folder in {}: {}", base::display_path(target),
                                     base::io_error_text(std::error_code(error, std::generic_category()))));
}

}  // namespace

std::expected<fs::path, std::string> make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  auto cwd = platform::current_dir();
  if (!cwd) return std::unexpected(fmt::format("resolving working dir: {}", cwd.error().text()));
  return *cwd / path;
}

std::expected<std::vector<fs::path>, std::string> extract_archive(
    const fs::path& input, const fs::path& dest, const common::ConvertOptions& options,
    const fs::path& origin, const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  if (auto detected = formats::detect_file(input); detected && *detected &&
                                                     (*detected)->format == "arj") {
    return std::unexpected(
        "ARJ archives are not supported \u2014 libarchive has no ARJ reader. Re-pack as ZIP or "
        "7z and try again.");
  }
  const auto pack = ensure_flow_pack(kArchivesPack, origin, sink);
  if (!pack) return std::unexpected(std::move(pack.error()));

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(fmt::format("creating {}: {}", base::display_path(dest), base::io_error_text(ec)));
  remove_leftovers_of_ended_extractions(dest);

  // The extractor unpacks into a work folder of its own inside this hidden folder, on the
  // target's file system, checks what it unpacked and hands the entries over in it; this
  // program moves them into the target by rename. It removes the folder however the
  // extraction ends, by a signal too. An extractor that moves its entries in itself, or
  // writes them straight into the target, hands nothing over.
  auto work = make_work_folder(dest);
  if (!work) return std::unexpected(std::move(work.error()));
  const fs::path& work_parent = work->path;

  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});
  platform::Invocation command;
  command.program = pack->dir / "bin/archive-extract";
  command.args = {input.native(), dest.native()};
  command.set_env("MC_WORK_PARENT", work_parent.native());
  command.set_env("MC_EXTRACT_HAND_OVER", "1");
  // The password travels in the environment only: a command line is visible to every user.
  if (options.archive_password) command.set_env("MC_ARCHIVE_PASSWORD", *options.archive_password);
  auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Archive, "extract");
  if (ran) {
    // What the extractor hands over is checked again here: a folder, reached without
    // following a link, whose entries are only files, folders and links.
    const fs::path handed_over = work_parent / kHandedOver;
    struct stat info {};
    if (::lstat(handed_over.c_str(), &info) != 0) {
      if (const int error = errno; error != ENOENT) {
        ran = std::unexpected(fmt::format("archive extract failed: cannot read what the extractor handed over: {}",
                                          base::io_error_text(std::error_code(error, std::generic_category()))));
      }
    } else if (!S_ISDIR(info.st_mode)) {
      ran = std::unexpected("archive extract failed: the extractor handed over no folder of entries");
    } else if (auto moved = move_extracted_entries(handed_over, dest, base::display_path(input.filename()));
               !moved) {
      ran = std::unexpected("archive extract failed: " + moved.error());
    }
  }
  platform::remove_tree(work_parent);
  if (!ran) return std::unexpected(std::move(ran.error()));
  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});

  std::vector<fs::path> files;
  // Another extraction's work folder in the target holds none of the user's files.
  if (auto listed = list_folder(dest, {.recursive = true, .skip_top_folder = is_work_folder_name}, files);
      !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  for (const fs::path& file : files) sink(ArchiveEvent{ArchiveEvent::Entry{file}});
  // Last, beside the count of what was extracted: what the tool left out, and why.
  if (!ran->empty()) sink(ArchiveEvent{ArchiveEvent::Caveat{std::move(*ran)}});
  return files;
}

std::expected<fs::path, std::string> create_archive(const std::vector<fs::path>& inputs,
                                                    const fs::path& output,
                                                    const common::ConvertOptions&,
                                                    const fs::path& origin,
                                                    const scheduler::CancelFlag& cancel,
                                                    const ArchiveSink& sink) {
  if (inputs.empty()) return std::unexpected("nothing to archive (no inputs given)");
  const std::string output_text = base::ascii_lowercase(base::path_text(output));
  if (output_text.ends_with(".rar") || output_text.ends_with(".cbr")) {
    return std::unexpected(
        "creating RAR archives is not supported \u2014 unRAR is extract-only (its license "
        "forbids building a RAR compressor). Use ZIP or 7z.");
  }
  const auto pack = ensure_flow_pack(kArchivesPack, origin, sink);
  if (!pack) return std::unexpected(std::move(pack.error()));
  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});

  auto absolute = make_absolute(output);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const fs::path& absolute_output = *absolute;

  // Inputs from one folder are passed as bare names from inside it, so that the archive
  // holds them without their folder.
  // A bare root has no parent folder; a bare file name has the empty one (the current folder).
  const auto has_parent = [](const fs::path& path) { return path.has_relative_path(); };
  const auto has_name = [](const fs::path& path) {
    return path.has_filename() && path.filename() != "..";
  };
  const fs::path shared_parent = inputs.front().parent_path();
  bool share_parent = has_parent(inputs.front());
  for (const fs::path& input : inputs) {
    share_parent = share_parent && has_parent(input) && has_name(input) &&
                   input.parent_path() == shared_parent;
  }

  platform::Invocation command;
  command.program = pack->dir / "bin/archive-create";
  command.args.push_back(absolute_output.native());
  for (const fs::path& input : inputs) {
    command.args.push_back(share_parent ? input.filename().native() : input.native());
  }
  // An empty shared parent means the current folder, which the child inherits anyway.
  if (share_parent && !shared_parent.empty()) command.working_dir = shared_parent;
  if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Archive, "create");
      !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // What the creator delivered is checked as a staged output is: a regular file, reached
  // without following a link. Anything else it left there is removed, never followed.
  struct stat info {};
  const bool found = ::lstat(absolute_output.c_str(), &info) == 0;
  if (!found || !S_ISREG(info.st_mode)) {
    if (found && !S_ISDIR(info.st_mode)) ::unlink(absolute_output.c_str());
    return std::unexpected(fmt::format("archive create failed: {}: {}", base::display_path(output),
                                       common::STAGED_OUTPUT_NOT_A_FILE));
  }
  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});
  return absolute_output;
}

std::expected<fs::path, std::string> recompress_archive(const fs::path& input,
                                                        const fs::path& output,
                                                        const common::ConvertOptions& options,
                                                        const fs::path& origin,
                                                        const scheduler::CancelFlag& cancel,
                                                        const ArchiveSink& sink) {
  const fs::path scratch =
      paths::scratch_path(fmt::format("mc-recompress-{}", platform::current_process_id()));
  platform::remove_tree(scratch);

  auto result = [&]() -> std::expected<fs::path, std::string> {
    auto extracted = extract_archive(input, scratch, options, origin, cancel, sink);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    if (extracted->empty()) return std::unexpected("the archive is empty; nothing to recompress");

    std::vector<fs::path> top_level;
    if (auto listed = list_folder(scratch, {}, top_level); !listed) {
      return std::unexpected(std::move(listed.error()));
    }
    return create_archive(top_level, output, options, origin, cancel, sink);
  }();

  platform::remove_tree(scratch);
  return result;
}

}  // namespace vantorix::orchestrator
