#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/common.h"
#include "common/path_names.h"
#include "common/staged_output_internal.h"
#include "platform/platform.h"

namespace vantorix::common {

using base::IoError;
using base::IoResult;

namespace {

// Shared by every staged output of the process, whichever thread makes it.
std::atomic<std::uint64_t> staging_counter{0};
std::atomic<bool> link_fallback_forced{false};

enum class MoveResult { Moved, NameTaken };

// Moves `from` to `to` unless something already exists at `to`, in one step.
IoResult<MoveResult> move_without_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (!link_fallback_forced.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return MoveResult::Moved;
    }
    if (errno == EEXIST) return MoveResult::NameTaken;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno());
  }

  // A file system without the no-replace rename: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return MoveResult::Moved;
  }
  if (errno == EEXIST) return MoveResult::NameTaken;
  return std::unexpected(IoError::from_errno());
}

}  // namespace

void detail::force_link_fallback(bool on) {
  link_fallback_forced.store(on, std::memory_order_relaxed);
}

// Lets the commit mark a staged output as committed without making that public.
struct StagedOutputAccess {
  static void mark_committed(StagedOutput& staged) {
    staged.committed_ = true;
    staged.removed_on_signal_.release();
  }
};

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      staging_path_(std::move(other.staging_path_)),
      committed_(std::exchange(other.committed_, true)),
      removed_on_signal_(std::move(other.removed_on_signal_)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    discard();
    final_path_ = std::move(other.final_path_);
    staging_path_ = std::move(other.staging_path_);
    committed_ = std::exchange(other.committed_, true);
    removed_on_signal_ = std::move(other.removed_on_signal_);
  }
  return *this;
}

void StagedOutput::discard() {
  if (!committed_ && !staging_path_.empty() && detail::can_read_metadata(staging_path_)) {
    ::unlink(staging_path_.c_str());  // a failure leaves the file behind, unreported
  }
  committed_ = true;
  removed_on_signal_.release();
}

IoResult<StagedOutput> stage_output(const std::filesystem::path& destination) {
  const detail::NameParts parts = detail::split_name(destination);
  const std::filesystem::path folder =
      parts.has_folder && !parts.folder.empty() ? parts.folder : std::filesystem::path(".");

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));

  const std::uint64_t n = staging_counter.fetch_add(1);
  // The wrappers read the user's name back from this one (common.sh's output_name).
  const std::string token = fmt::format("{}.{}", platform::current_process_id(), n);
  const std::string name = parts.extension
                               ? fmt::format(".{}.{}.part.{}", parts.stem, token, *parts.extension)
                               : fmt::format(".{}.{}.part", parts.stem, token);
  return StagedOutput(destination, folder / name);
}

IoResult<CommitOutcome> commit_staged_output(StagedOutput staged, CollisionPolicy policy) {
  const std::filesystem::path& from = staged.staging_path();
  const std::filesystem::path& final_path = staged.final_path();
  struct stat info;
  if (::lstat(from.c_str(), &info) != 0) {
    return std::unexpected(IoError::custom(base::IoErrorKind::NotFound, std::string(NO_STAGED_OUTPUT)));
  }
  // What an engine leaves is data: a link would commit whatever it points to under the
  // output's name, and a folder, FIFO or device is no output at all. Removed, never followed.
  if (!S_ISREG(info.st_mode)) {
    platform::remove_tree(from);
    StagedOutputAccess::mark_committed(staged);  // nothing of it is left to discard
    return std::unexpected(
        IoError::custom(base::IoErrorKind::InvalidData, std::string(STAGED_OUTPUT_NOT_A_FILE)));
  }

  auto committed = [&](std::filesystem::path to) -> IoResult<CommitOutcome> {
    StagedOutputAccess::mark_committed(staged);
    return CommitOutcome{std::move(to)};
  };

  switch (policy) {
    case CollisionPolicy::Overwrite:
      if (::rename(from.c_str(), final_path.c_str()) != 0) {
        return std::unexpected(IoError::from_errno());
      }
      return committed(final_path);

    case CollisionPolicy::Skip: {
      if (detail::can_read_metadata(final_path)) return CommitOutcome{};
      auto moved = move_without_replacing(from, final_path);
      if (!moved) return std::unexpected(moved.error());
      if (*moved == MoveResult::NameTaken) return CommitOutcome{};  // it appeared meanwhile
      return committed(final_path);
    }

    case CollisionPolicy::Suffix: {
      // Each free name is claimed by a rename that refuses to replace: a name another
      // commit took meanwhile moves on to the next.
      detail::FreeNames names(final_path);
      while (std::optional<std::filesystem::path> candidate = names.next()) {
        auto moved = move_without_replacing(from, *candidate);
        if (!moved) return std::unexpected(moved.error());
        if (*moved == MoveResult::Moved) return committed(std::move(*candidate));
      }
      return std::unexpected(IoError::custom(
          base::IoErrorKind::AlreadyExists,
          fmt::format("no free numbered name is left for {}", base::display_path(final_path))));
    }
  }
  return std::unexpected(IoError::of_kind(base::IoErrorKind::InvalidInput));
}

}  // namespace vantorix::common
