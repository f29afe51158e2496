// Archive flows: extract, create and recompress through the "archives" pack's two wrapper
// programs, which are given final paths (nothing is staged).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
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
// The hidden folder an extraction works in, directly in its target:
// ".vantorix-extract.{pid}-{12 random hex digits}.{mark}". The program holds its lease while
// it runs, so that another extraction, whatever process namespace or user it runs in, tells
// one at work from one left by a program that no longer runs. The mark (16 hex digits) is
// made with a key of the program's own in the data folder, from the rest of the name and the
// target folder's identity: only a folder this user's program made there carries it, never
// one an archive or a user made, one copied from elsewhere, nor one that merely looks alike.
// Only marked folders are ever taken for leftovers; one made where the key cannot be had
// carries no mark and is never taken for one.
constexpr std::string_view kWorkPrefix = kExtractionWorkPrefix;
constexpr std::size_t kRandomDigits = 12;
constexpr std::size_t kMarkDigits = 16;
// Where, inside that folder, an extractor that hands its entries over leaves those it
// unpacked and checked.
constexpr std::string_view kHandedOver = "entries";
// A work folder that keeps a folder of the user's (one the move could not put back) holds
// this notice, and is never taken for a leftover.
constexpr std::string_view kKeptNotice = "kept.txt";

// The key in the data folder: 64 lower-case hex digits, the user's alone.
constexpr std::string_view kMarkKeyName = "extraction-mark.key";
constexpr std::size_t kKeyDigits = 64;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::uint8_t random[32];
  if (bytes > sizeof random || ::getrandom(random, bytes, 0) != static_cast<ssize_t>(bytes)) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) text += fmt::format("{:02x}", random[i]);
  return text;
}

std::optional<std::string> read_mark_key(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, kKeyDigits);
  if (!bytes || bytes->size() != kKeyDigits) return std::nullopt;
  std::string key(bytes->begin(), bytes->end());
  if (!is_lower_hex(key)) return std::nullopt;
  return key;
}

// The key, made on first use: written whole before it takes its name (an unnamed file linked
// into place, or one of a name of this process's own where the file system makes no unnamed
// ones), so that no one reads a part of it, and two programs that make it at once agree on
// the one that took the name first.
std::optional<std::string> mark_key() {
  const auto dir = paths::app_data_dir();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / kMarkKeyName;
  if (auto key = read_mark_key(path)) return key;
  const auto made = random_hex(kKeyDigits / 2);
  if (!made || !platform::create_private_dirs(*dir)) return std::nullopt;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(made->data()), made->size());
  platform::Fd unnamed(::open(dir->c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const std::string self = fmt::format("/proc/self/fd/{}", unnamed.get());
  const bool linked = unnamed.valid() && platform::write_all(unnamed.get(), bytes) &&
                      (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 || errno == EEXIST);
  if (!linked) {
    const fs::path named = *dir / fmt::format("{}.{}-{}", kMarkKeyName, platform::current_process_id(), made->substr(0, 8));
    platform::Fd file(::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid() && platform::write_all(file.get(), bytes) && platform::close_reporting(std::move(file))) {
      ::link(named.c_str(), path.c_str());
    }
    ::unlink(named.c_str());
  }
  return read_mark_key(path);
}

// The mark of the work folder named by `stem` ("{pid}-{random}") in the folder `target`.
std::string mark_of(const std::string& key, const struct stat& target, std::string_view stem) {
  const std::string inner = pack_manager::sha256_hex(fmt::format("{}:{}:{}:{}", key, target.st_dev, target.st_ino, stem));
  return pack_manager::sha256_hex(key + ":" + inner).substr(0, kMarkDigits);
}

// The parts of a work folder's name: its stem and its mark (empty where it has none); none
// for a name of another shape.
std::optional<std::pair<std::string_view, std::string_view>> work_folder_parts(std::string_view name) {
  if (!name.starts_with(kWorkPrefix)) return std::nullopt;
  name.remove_prefix(kWorkPrefix.size());
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view mark = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  const std::size_t dash = stem.find('-');
  const std::string_view pid = stem.substr(0, dash);
  const std::string_view random = dash == std::string_view::npos ? std::string_view() : stem.substr(dash + 1);
  const bool shaped = !pid.empty() && pid.size() <= 10 && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      random.size() == kRandomDigits && is_lower_hex(random) &&
                      (dot == std::string_view::npos || (mark.size() == kMarkDigits && is_lower_hex(mark)));
  if (!shaped) return std::nullopt;
  return std::pair{stem, mark};
}

// A new name of a work folder in the folder `target`, marked where there is a key.
std::optional<std::string> new_work_folder_name(const struct stat& target, const std::optional<std::string>& key) {
  const auto random = random_hex(kRandomDigits / 2);
  if (!random) return std::nullopt;
  const std::string stem = fmt::format("{}-{}", platform::current_process_id(), *random);
  if (!key) return fmt::format("{}{}", kWorkPrefix, stem);
  return fmt::format("{}{}.{}", kWorkPrefix, stem, mark_of(*key, target, stem));
}

// Whether `name` has the shape of an extraction's work folder (another user's too).
bool is_work_folder_name(const std::string& name) {
  return work_folder_parts(name).has_value();
}

// Removes the work folders in `target` that this user's program made there for extractions
// that no longer run (one killed outright, or whose ending ran out of time to remove a large
// tree). One whose lease is held stays: that is an extraction at work; so do one that keeps a
// folder of the user's, and every folder the program did not make, whatever its name.
void remove_leftovers_of_ended_extractions(const fs::path& target, const std::optional<std::string>& key) {
  struct stat target_info {};
  if (!key || ::stat(target.c_str(), &target_info) != 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target, ec)) {
    const std::string name = entry.path().filename().native();
    const auto parts = work_folder_parts(name);
    if (!parts || parts->second.empty() || parts->second != mark_of(*key, target_info, parts->first)) continue;
    struct stat notice {};
    if (::lstat((entry.path() / kKeptNotice).c_str(), &notice) == 0) continue;
    platform::remove_if_abandoned(entry.path());
  }
}

// A work folder of this extraction in `target`, under its lease, registered for removal by
// an ending; or the reason there is none.
struct WorkFolder {
  fs::path path;
  platform::Lease lease;
  platform::RemovedOnSignal removed;
};
std::expected<WorkFolder, std::string> make_work_folder(const fs::path& target, const std::optional<std::string>& key) {
  WorkFolder work;
  int error = 0;
  int taken = EEXIST;  // why the last folder made could not be had
  struct stat target_info {};
  if (::stat(target.c_str(), &target_info) != 0) error = errno;
  // Another extraction may take a folder for a leftover in the moment between its making and
  // its lease, and remove it: then another is made.
  for (int attempt = 0; attempt < 8 && error == 0; ++attempt) {
    const auto name = new_work_folder_name(target_info, key);
    if (!name) {
      error = errno;
      break;
    }
    const fs::path path = target / *name;
    platform::make_and_register_as_one([&] {
      if (::mkdir(path.c_str(), 0700) != 0) {
        error = errno;
      } else {
        work.removed = platform::RemovedOnSignal(path, true);
      }
    });
    if (error == EEXIST) {
      error = 0;
      continue;
    }
    if (error != 0) break;
    auto lease = platform::Lease::take(path);
    if (lease) {
      work.path = path;
      work.lease = std::move(*lease);
      return work;
    }
    // A folder that the other holds is its to remove.
    taken = lease.error().os_error();
    if (taken != EWOULDBLOCK) platform::remove_tree(path);
    work.removed.release();
  }
  if (error == 0) error = taken;
  return std::unexpected(fmt::format("cannot make a work folder in {}: {}", base::display_path(target),
                                     base::io_error_text(std::error_code(error, std::generic_category()))));
}

// Keeps the work folder `work` of an extraction whose move could not put a folder of the
// user's back: no ending removes it, and no later extraction takes it for a leftover (it
// holds a notice that says why, or where that cannot be written, it loses its mark). Where
// the folder is now.
fs::path keep_work_folder(WorkFolder& work, const fs::path& target) {
  work.removed.release();
  const std::string notice =
      fmt::format("An extraction into {} found that a file it was to replace had become a folder meanwhile, and "
                  "could not put that folder back. It is kept below \"{}\" here, with all it holds; no extraction "
                  "removes this folder.\n",
                  base::display_path(target), kHandedOver);
  if (platform::write_whole_file(work.path / kKeptNotice,
                                 std::span(reinterpret_cast<const std::uint8_t*>(notice.data()), notice.size()))) {
    return work.path;
  }
  const std::string name = work.path.filename().native();
  const auto parts = work_folder_parts(name);
  const fs::path unmarked = target / fmt::format("{}{}", kWorkPrefix, parts ? parts->first : "kept");
  if (::renameat2(AT_FDCWD, work.path.c_str(), AT_FDCWD, unmarked.c_str(), RENAME_NOREPLACE) == 0) return unmarked;
  return work.path;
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

std::optional<std::string> detail::own_work_folder_name(const fs::path& target) {
  const auto key = mark_key();
  struct stat target_info {};
  if (!key || ::stat(target.c_str(), &target_info) != 0) return std::nullopt;
  return new_work_folder_name(target_info, key);
}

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
  const std::optional<std::string> key = mark_key();
  remove_leftovers_of_ended_extractions(dest, key);

  // The extractor unpacks into a work folder of its own inside this hidden folder, on the
  // target's file system, checks what it unpacked and hands the entries over in it; this
  // program moves them into the target by rename. It removes the folder however the
  // extraction ends, by a signal too. An extractor that moves its entries in itself, or
  // writes them straight into the target, hands nothing over.
  auto work = make_work_folder(dest, key);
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
  // The extractor holds a stream that unpacks to one file within the bound itself, and the
  // run is stopped once the target's file system has lost more than it.
  const std::uint64_t write_limit = extraction_limit(input);
  command.set_env("MC_EXTRACT_LIMIT", fmt::format("{}", write_limit));
  const ToolBounds bounds{{dest}, write_limit,
                          fmt::format("{} unpacks to more than {}, the most an extraction of it may write",
                                      base::display_path(input.filename()), scheduler::byte_size_text(write_limit))};
  auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Archive, "extract", bounds);
  fs::path kept;  // the work folder, where it keeps a folder of the user's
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
                                                   [&] { return (kept = keep_work_folder(*work, dest)) / kHandedOver; });
               !moved) {
      ran = std::unexpected("archive extract failed: " + moved.error());
    }
  }
  if (kept.empty()) platform::remove_tree(work_parent);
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
  const ToolBounds bounds{{absolute_output.parent_path()}, std::nullopt, {}};
  if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Archive, "create", bounds);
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
