// Archive flows: extract, create and recompress through the "archives" pack's two wrapper
// programs, which are given final paths (nothing is staged).
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "formats/formats.h"
#include "orchestrator/batch_archive_internal.h"
#include "orchestrator/internal.h"
#include "paths/paths.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchivesPack = "archives";

void remove_tree_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool component_less(const fs::path& a, const fs::path& b) {
  return a.native() < b.native();
}

}  // namespace

std::expected<fs::path, std::string> ensure_archives_pack(const fs::path& origin,
                                                          const ArchiveSink& sink) {
  auto pack_dir = ensure_flow_pack(kArchivesPack, origin);
  if (!pack_dir) return std::unexpected(std::move(pack_dir.error()));
  sink(ArchiveEvent{ArchiveEvent::PackReady{std::string(kArchivesPack), *pack_dir}});
  return *pack_dir;
}

StepResult run_archive_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                            std::string_view verb) {
  ToolEnd end = run_tool_to_end(std::move(command), cancel);
  if (auto* launch = std::get_if<ToolLaunchFailed>(&end)) {
    return std::unexpected(fmt::format("failed to launch archive {}: {}", verb, launch->error.text()));
  }
  if (std::holds_alternative<ToolCanceled>(end)) {
    return std::unexpected(fmt::format("archive {} canceled", verb));
  }
  if (auto* wait = std::get_if<ToolWaitFailed>(&end)) return std::unexpected(wait->error.text());
  const auto& exited = std::get<ToolExited>(end);
  if (exited.status.success()) return {};
  if (!exited.error_text.empty()) {
    return std::unexpected(fmt::format("archive {} failed: {}", verb, exited.error_text));
  }
  return std::unexpected(fmt::format(
      "archive {} failed \u2014 the archive may be encrypted (wrong/no password), corrupt, or an "
      "unsupported format",
      verb));
}

StepResult list_files_recursive(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("reading {}: {}", base::display_path(folder), base::io_error_text(ec)));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(base::io_error_text(ec));
    // Links are not followed: a link to a folder is listed, not entered.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(base::io_error_text(ec));
    const fs::path entry = folder / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto listed = list_files_recursive(entry, files); !listed) return listed;
    } else {
      files.push_back(entry);
    }
  }
  if (ec) return std::unexpected(base::io_error_text(ec));
  return {};
}

void sort_by_path(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), component_less);
  });
}

std::expected<std::vector<fs::path>, std::string> extract_archive(
    const fs::path& input, const fs::path& dest, const common::ConvertOptions& options,
    const fs::path& origin, const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  const PackUseScope pack_uses;
  if (auto detected = formats::detect_file(input); detected && *detected &&
                                                     (*detected)->format == "arj") {
    return std::unexpected(
        "ARJ archives are not supported \u2014 libarchive has no ARJ reader. Re-pack as ZIP or "
        "7z and try again.");
  }
  auto pack_dir = ensure_archives_pack(origin, sink);
  if (!pack_dir) return std::unexpected(std::move(pack_dir.error()));

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(fmt::format("creating {}: {}", base::display_path(dest), base::io_error_text(ec)));

  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});
  platform::Invocation command;
  command.program = *pack_dir / "bin/archive-extract";
  command.args = {input.native(), dest.native()};
  // The password travels in the environment only: a command line is visible to every user.
  if (options.archive_password) command.set_env("MC_ARCHIVE_PASSWORD", *options.archive_password);
  if (auto ran = run_archive_tool(std::move(command), cancel, "extract"); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});

  std::vector<fs::path> files;
  if (auto listed = list_files_recursive(dest, files); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  sort_by_path(files);
  for (const fs::path& file : files) sink(ArchiveEvent{ArchiveEvent::Entry{file}});
  return files;
}

std::expected<fs::path, std::string> create_archive(const std::vector<fs::path>& inputs,
                                                    const fs::path& output,
                                                    const common::ConvertOptions&,
                                                    const fs::path& origin,
                                                    const scheduler::CancelFlag& cancel,
                                                    const ArchiveSink& sink) {
  const PackUseScope pack_uses;
  if (inputs.empty()) return std::unexpected("nothing to archive (no inputs given)");
  const std::string output_text = base::ascii_lowercase(base::path_text(output));
  if (output_text.ends_with(".rar") || output_text.ends_with(".cbr")) {
    return std::unexpected(
        "creating RAR archives is not supported \u2014 unRAR is extract-only (its license "
        "forbids building a RAR compressor). Use ZIP or 7z.");
  }
  auto pack_dir = ensure_archives_pack(origin, sink);
  if (!pack_dir) return std::unexpected(std::move(pack_dir.error()));
  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});

  fs::path absolute_output = output;
  if (!output.is_absolute()) {
    auto cwd = platform::current_dir();
    if (!cwd) return std::unexpected(fmt::format("resolving working dir: {}", cwd.error().text()));
    absolute_output = *cwd / output;
  }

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
  command.program = *pack_dir / "bin/archive-create";
  command.args.push_back(absolute_output.native());
  for (const fs::path& input : inputs) {
    command.args.push_back(share_parent ? input.filename().native() : input.native());
  }
  // An empty shared parent means the current folder, which the child inherits anyway.
  if (share_parent && !shared_parent.empty()) command.working_dir = shared_parent;
  if (auto ran = run_archive_tool(std::move(command), cancel, "create"); !ran) {
    return std::unexpected(std::move(ran.error()));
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
  remove_tree_quietly(scratch);

  auto result = [&]() -> std::expected<fs::path, std::string> {
    auto extracted = extract_archive(input, scratch, options, origin, cancel, sink);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    if (extracted->empty()) return std::unexpected("the archive is empty; nothing to recompress");

    std::vector<fs::path> top_level;
    std::error_code ec;
    fs::directory_iterator it(scratch, ec);
    if (ec) return std::unexpected(fmt::format("reading {}: {}", base::display_path(scratch), base::io_error_text(ec)));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      top_level.push_back(scratch / it->path().filename());
    }
    if (ec) return std::unexpected(base::io_error_text(ec));
    sort_by_path(top_level);
    return create_archive(top_level, output, options, origin, cancel, sink);
  }();

  remove_tree_quietly(scratch);
  return result;
}

}  // namespace vantorix::orchestrator
