// Archive flows: extract, create and recompress through the "archives" pack's two wrapper
// programs, which are given final paths (nothing is staged).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "formats/formats.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/flow_steps.h"
#include "pack-manager/pack_manager.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchivesPack = "archives";
// The hidden folder an extraction works in, directly in its target, is a marked folder of the
// platform's, ".vantorix-extract.{pid}-XXXXXX": the program holds its lease while it runs, so
// that another extraction, whatever process namespace or user it runs in, tells one at work
// from one left by a program that no longer runs; and only a folder that carries the mark
// naming its own identity, of this user's, is ever taken for a leftover: never one an archive
// or a user made, one copied from elsewhere, nor one renamed to such a name.
constexpr std::string_view kWorkPrefix = kExtractionWorkPrefix;
// Where, inside that folder, an extractor that hands its entries over leaves those it
// unpacked and checked.
constexpr std::string_view kHandedOver = "entries";
// A work folder that keeps a folder of the user's (one the move could not put back) holds
// this notice.
constexpr std::string_view kKeptNotice = "kept.txt";

// Whether `name` is one that the work folders of extractions take in their target (another
// user's, a kept one, or one an older version of the program left, too): none of them holds
// a file the archive extracted.
bool is_work_folder_name(const std::string& name) { return name.starts_with(kWorkPrefix); }

// Keeps the work folder `work` of an extraction whose move could not put a folder of the
// user's back: no ending removes it, and no later extraction takes it for a leftover, as it
// loses its mark or, where the mark cannot be removed, is renamed out of the names such
// folders take. Where it is, and whether it was kept so; where neither could be done, the
// next extraction into the target would remove it, and the caller says so.
KeptTree keep_work_folder(platform::MarkedFolder& work, const fs::path& target) {
  const fs::path& path = work.path();
  if (work.keep()) {
    const std::string notice =
        fmt::format("An extraction into {} found that a file it was to replace had become a folder meanwhile, and "
                    "could not put that folder back. It is kept below \"{}\" here, with all it holds; no extraction "
                    "removes this folder.\n",
                    base::display_path(target), kHandedOver);
    // The notice is for the user alone: the folder is kept without it too.
    (void)platform::write_whole_file(path / kKeptNotice,
                                     std::span(reinterpret_cast<const std::uint8_t*>(notice.data()), notice.size()));
    return {path, true};
  }
  const fs::path renamed =
      target / fmt::format("{}kept-{}", kWorkPrefix, path.filename().native().substr(kWorkPrefix.size()));
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE) == 0) return {renamed, true};
  // A file system that knows no flags: a plain rename where the name is free.
  struct stat taken {};
  if ((errno == EINVAL || errno == ENOSYS) && ::lstat(renamed.c_str(), &taken) != 0 && errno == ENOENT &&
      ::rename(path.c_str(), renamed.c_str()) == 0) {
    return {renamed, true};
  }
  return {path, false};
}

// The most one extraction may write: 200 times the archive's size, never less than 1 GiB
// (a small archive of well-packed files) and never more than 512 GiB.
// VANTORIX_EXTRACT_LIMIT, a number of bytes, replaces the whole rule.
constexpr std::uint64_t kExtractRatio = 200;
constexpr std::uint64_t kExtractFloor = std::uint64_t{1} << 30;
constexpr std::uint64_t kExtractCeiling = std::uint64_t{512} << 30;

std::uint64_t extraction_limit(const fs::path& archive) {
  if (const char* set = std::getenv("VANTORIX_EXTRACT_LIMIT")) {
    const std::string_view text(set);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return bytes;
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(archive, ec);
  if (ec) return kExtractFloor;
  const std::uint64_t scaled = size > kExtractCeiling / kExtractRatio ? kExtractCeiling : size * kExtractRatio;
  return std::clamp(scaled, kExtractFloor, kExtractCeiling);
}

}  // namespace

std::expected<fs::path, std::string> make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  auto cwd = platform::current_dir();
  if (!cwd) return std::unexpected(fmt::format("resolving working dir: {}", cwd.error().text()));
  return *cwd / path;
}

namespace {

// How an extraction gives its entries their modes: as an extraction for the user does (no
// set-user-ID, set-group-ID or sticky bit, no writing by the group or others), or as the
// archive has them, for a recompression, whose entries lie in a private folder until they
// are packed again.
enum class EntryModes { ForTheUser, AsArchived };

std::expected<std::vector<fs::path>, std::string> extract_into(const fs::path& input, const fs::path& dest,
                                                               const common::ConvertOptions& options,
                                                               const fs::path& origin,
                                                               const scheduler::CancelFlag& cancel,
                                                               const ArchiveSink& sink, EntryModes modes) {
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
  // What extractions that no longer run left here (killed outright, or ended before a large
  // tree could be removed) goes; one at work, whose lease is held, stays.
  platform::remove_abandoned_marked_folders(dest, kWorkPrefix);

  // The extractor unpacks into a work folder of its own inside this hidden folder, on the
  // target's file system, checks what it unpacked and hands the entries over in it; this
  // program moves them into the target by rename. It removes the folder however the
  // extraction ends, by a signal too. An extractor that moves its entries in itself, or
  // writes them straight into the target, hands nothing over.
  auto work = platform::MarkedFolder::make(dest, kWorkPrefix);
  if (!work) {
    return std::unexpected(
        fmt::format("cannot make a work folder in {}: {}", base::display_path(dest), work.error().text()));
  }
  const fs::path work_parent = work->path();

  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});
  platform::Invocation command;
  command.program = pack->dir / "bin/archive-extract";
  command.args = {input.native(), dest.native()};
  command.set_env("MC_WORK_PARENT", work_parent.native());
  command.set_env("MC_EXTRACT_HAND_OVER", "1");
  // The password travels in the environment only: a command line is visible to every user.
  if (options.archive_password) command.set_env("MC_ARCHIVE_PASSWORD", *options.archive_password);
  if (modes == EntryModes::AsArchived) command.set_env("MC_EXTRACT_MODES", "keep");
  // The extractor holds a stream that unpacks to one file within the bound itself, and the
  // run is stopped once the target's file system has lost more than it.
  const std::uint64_t write_limit = extraction_limit(input);
  command.set_env("MC_EXTRACT_LIMIT", fmt::format("{}", write_limit));
  const ToolBounds bounds{{dest}, write_limit,
                          fmt::format("{} unpacks to more than {}, the most an extraction of it may write",
                                      base::display_path(input.filename()), scheduler::byte_size_text(write_limit))};
  auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Archive, "extract", bounds);
  bool kept = false;  // whether the work folder keeps a folder of the user's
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
    } else if (auto moved = move_extracted_entries(handed_over, dest, base::display_path(input.filename()),
                                                   [&] {
                                                     kept = true;
                                                     KeptTree tree = keep_work_folder(*work, dest);
                                                     tree.path /= kHandedOver;
                                                     return tree;
                                                   });
               !moved) {
      ran = std::unexpected("archive extract failed: " + moved.error());
    }
  }
  if (!kept) platform::remove_tree(work_parent);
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

}  // namespace

std::expected<std::vector<fs::path>, std::string> extract_archive(
    const fs::path& input, const fs::path& dest, const common::ConvertOptions& options,
    const fs::path& origin, const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  return extract_into(input, dest, options, origin, cancel, sink, EntryModes::ForTheUser);
}

namespace {

// The archive a recompression unpacked, for its creator: what the entries do not carry (a
// zip's comments, its encryption) goes into the new archive where its format holds it.
struct RepackSource {
  fs::path archive;  // absolute
  std::optional<std::string> password;
};

std::expected<fs::path, std::string> create_from(const std::vector<fs::path>& inputs, const fs::path& output,
                                                 const fs::path& origin, const scheduler::CancelFlag& cancel,
                                                 const ArchiveSink& sink, const RepackSource* source) {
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
  if (source) {
    command.set_env("MC_REPACK_SOURCE", source->archive.native());
    // Through the environment only, as for the extraction.
    if (source->password) command.set_env("MC_ARCHIVE_PASSWORD", *source->password);
  }
  const ToolBounds bounds{{absolute_output.parent_path()}, std::nullopt, {}};
  auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Archive, "create", bounds);
  if (!ran) return std::unexpected(std::move(ran.error()));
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
  // What the creator could not put into the archive, and why.
  if (!ran->empty()) sink(ArchiveEvent{ArchiveEvent::Caveat{std::move(*ran)}});
  return absolute_output;
}

}  // namespace

std::expected<fs::path, std::string> create_archive(const std::vector<fs::path>& inputs,
                                                    const fs::path& output,
                                                    const common::ConvertOptions&,
                                                    const fs::path& origin,
                                                    const scheduler::CancelFlag& cancel,
                                                    const ArchiveSink& sink) {
  return create_from(inputs, output, origin, cancel, sink, nullptr);
}

std::expected<fs::path, std::string> recompress_archive(const fs::path& input,
                                                        const fs::path& output,
                                                        const common::ConvertOptions& options,
                                                        const fs::path& origin,
                                                        const scheduler::CancelFlag& cancel,
                                                        const ArchiveSink& sink) {
  // The entries go into a folder of a marked flow folder ("mc-recompress-{pid}-{n}"), beside
  // its mark, so that the mark is none of them; what a run killed outright left in it goes
  // with the next flow folder a later run makes.
  auto folder = make_flow_folder("recompress");
  if (!folder) return std::unexpected(fmt::format("recompress scratch dir: {}", folder.error().text()));
  const fs::path scratch = folder->path() / "entries";

  auto result = [&]() -> std::expected<fs::path, std::string> {
    auto extracted = extract_into(input, scratch, options, origin, cancel, sink, EntryModes::AsArchived);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    if (extracted->empty()) return std::unexpected("the archive is empty; nothing to recompress");

    std::vector<fs::path> top_level;
    if (auto listed = list_folder(scratch, {}, top_level); !listed) {
      return std::unexpected(std::move(listed.error()));
    }
    // The creator runs in the scratch folder: it gets the source by its absolute path.
    auto source = make_absolute(input);
    if (!source) return std::unexpected(std::move(source.error()));
    const RepackSource repack{std::move(*source), options.archive_password};
    return create_from(top_level, output, origin, cancel, sink, &repack);
  }();

  platform::remove_tree(scratch);
  folder->remove_if_empty();
  return result;
}

}  // namespace vantorix::orchestrator
