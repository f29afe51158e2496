// Moving an extraction's checked entries into its target: one rename for each entry the
// target lacks (a folder whole) or a file that replaces a file, and a walk into each folder
// that both sides hold. Every folder is reached one name at a time without following a link,
// so a link in the target (or one that takes a folder's place meanwhile) never carries an
// entry elsewhere. The walk holds two folders open, the tree's and the target's, whatever the
// depth, and goes back up by "..", so that each folder is reached a bounded number of times.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orchestrator/flow_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

std::string error_text(int error) {
  return base::io_error_text(std::error_code(error, std::generic_category()));
}

std::mutex hook_mutex;
std::function<void(detail::MoveStage, const std::string&)> hook;
std::atomic<bool> hook_set{false};

void run_hook(detail::MoveStage stage, const std::string& rel) {
  if (!hook_set.load(std::memory_order_relaxed)) return;
  std::function<void(detail::MoveStage, const std::string&)> copy;
  {
    std::lock_guard lock(hook_mutex);
    copy = hook;
  }
  if (copy) copy(stage, rel);
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> id_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

// The tree's folder and the target's at the same place below their tops, walked together one
// name at a time. Going up is by "..", checked against the folder that was left there; where
// it is another (a folder was moved meanwhile) the place is reached again from the tops by
// its names.
class FolderWalk {
 public:
  FolderWalk(int tree_top, int target_top) : tops_{tree_top, target_top} {
    for (int side = 0; side < 2; ++side) {
      at_[side] = platform::Fd(::fcntl(tops_[side], F_DUPFD_CLOEXEC, 0));
      if (const auto id = at_[side].valid() ? id_of(at_[side].get()) : std::nullopt) ids_[side].push_back(*id);
    }
  }

  // Whether both tops could be held (else errno says why).
  bool ready() const { return ids_[0].size() == 1 && ids_[1].size() == 1; }
  int tree() const { return at_[0].get(); }
  int target() const { return at_[1].get(); }
  // Where the walk stands, below the tops ("" at the tops).
  std::string place() const {
    std::string text;
    for (const std::string& name : names_) text += (text.empty() ? "" : "/") + name;
    return text;
  }

  StepResult down(const std::string& name) {
    names_.push_back(name);
    for (int side = 0; side < 2; ++side) {
      platform::Fd next(::openat(at_[side].get(), name.c_str(), kFolderFlags));
      const auto id = next.valid() ? id_of(next.get()) : std::nullopt;
      if (!id) return failure(side, errno);
      at_[side] = std::move(next);
      ids_[side].push_back(*id);
    }
    return {};
  }

  StepResult up() {
    names_.pop_back();
    for (int side = 0; side < 2; ++side) {
      ids_[side].pop_back();
      platform::Fd parent(::openat(at_[side].get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const auto id = parent.valid() ? id_of(parent.get()) : std::nullopt;
      if (id && *id == ids_[side].back()) {
        at_[side] = std::move(parent);
      } else if (auto reached = reach_from_top(side); !reached) {
        return reached;
      }
    }
    return {};
  }

 private:
  StepResult failure(int side, int error) const {
    const std::string rel = place();
    if (side == 0) {
      return std::unexpected(fmt::format("cannot read the unpacked {}: {}", rel.empty() ? "entries" : rel, error_text(error)));
    }
    return std::unexpected(fmt::format("cannot open {} in the target: {}", rel.empty() ? "the target" : rel, error_text(error)));
  }

  StepResult reach_from_top(int side) {
    platform::Fd at(::fcntl(tops_[side], F_DUPFD_CLOEXEC, 0));
    std::vector<FolderId> ids;
    if (const auto id = at.valid() ? id_of(at.get()) : std::nullopt) ids.push_back(*id);
    for (const std::string& name : names_) {
      if (!at.valid()) break;
      at = platform::Fd(::openat(at.get(), name.c_str(), kFolderFlags));
      if (const auto id = at.valid() ? id_of(at.get()) : std::nullopt) ids.push_back(*id);
    }
    if (!at.valid() || ids.size() != names_.size() + 1) return failure(side, errno);
    at_[side] = std::move(at);
    ids_[side] = std::move(ids);
    return {};
  }

  int tops_[2];
  platform::Fd at_[2];
  std::vector<FolderId> ids_[2];  // of each folder from the top to where the walk stands
  std::vector<std::string> names_;
};

struct Move {
  std::string name;
  bool folder;    // the tree's entry is a folder (one the target lacks)
  bool replaces;  // the target held an entry of that name (not a folder) when it was planned
};

struct PlannedFolder {
  std::string name;                // in the folder above, "" for the tops
  std::vector<Move> moves;         // from the tree's folder into the target's
  std::vector<std::size_t> below;  // the folders both sides hold in it, by their index in the plan
};

struct Plan {
  std::vector<PlannedFolder> folders{PlannedFolder{"", {}, {}}};
  std::size_t entries = 0;
};

std::string joined(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// Calls `visit` for the top folder of the plan and then, depth first, for each folder below
// it that the plan holds (`visit` may add folders below the one it is given), with `walk`
// standing in that folder.
template <typename Visit>
StepResult visit_depth_first(const Plan& plan, FolderWalk& walk, const Visit& visit) {
  if (auto visited = visit(std::size_t{0}); !visited) return visited;
  // Each folder the walk stands in or above, with the number of its folders visited so far.
  std::vector<std::pair<std::size_t, std::size_t>> path{{0, 0}};
  while (!path.empty()) {
    const auto [folder, visited_below] = path.back();
    if (visited_below == plan.folders[folder].below.size()) {
      path.pop_back();
      if (!path.empty()) {
        if (auto walked = walk.up(); !walked) return walked;
      }
      continue;
    }
    ++path.back().second;
    const std::size_t next = plan.folders[folder].below[visited_below];
    if (auto walked = walk.down(plan.folders[next].name); !walked) return walked;
    if (auto visited = visit(next); !visited) return visited;
    path.emplace_back(next, 0);
  }
  return {};
}

// Plans the move of the tree's folder where `walk` stands into the target's: its entries and
// the folders both sides hold there. Fails, naming it, where an entry cannot take its place.
StepResult plan_folder(const FolderWalk& walk, std::size_t index, Plan& plan) {
  const auto at = [&walk](const std::string& name) { return joined(walk.place(), name); };
  DIR* listing = ::fdopendir(::openat(walk.tree(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
  std::vector<Move> moves;
  std::vector<std::string> both;
  StepResult result;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat mine {};
    if (::fstatat(walk.tree(), name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(fmt::format("cannot read the unpacked {}: {}", at(name), error_text(errno)));
      break;
    }
    if (!S_ISREG(mine.st_mode) && !S_ISDIR(mine.st_mode) && !S_ISLNK(mine.st_mode)) {
      result = std::unexpected(fmt::format("cannot extract {}: it is not a file, a folder or a link", at(name)));
      break;
    }
    // Such a name in the target is an extraction's own, which only the program makes there.
    if (index == 0 && name.starts_with(kExtractionWorkPrefix)) {
      result = std::unexpected(fmt::format("cannot extract {}: the name is kept for the work folders of extractions",
                                           base::escape_controls(name)));
      break;
    }
    struct stat theirs {};
    const bool there = ::fstatat(walk.target(), name.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
      result = std::unexpected(fmt::format("cannot extract {}: {}", at(name), error_text(errno)));
      break;
    }
    if (there && S_ISDIR(mine.st_mode)) {
      if (!S_ISDIR(theirs.st_mode)) {
        result = std::unexpected(fmt::format("cannot extract {}: a file of that name is in the way", at(name)));
        break;
      }
      both.push_back(name);
    } else if (there && S_ISDIR(theirs.st_mode)) {
      result = std::unexpected(fmt::format("cannot extract {}: a folder of that name is in the way", at(name)));
      break;
    } else {
      moves.push_back(Move{name, S_ISDIR(mine.st_mode), there});
    }
    errno = 0;
  }
  if (result && errno != 0) result = std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
  ::closedir(listing);
  if (!result) return result;
  plan.entries += moves.size();
  plan.folders[index].moves = std::move(moves);
  for (std::string& name : both) {
    plan.folders[index].below.push_back(plan.folders.size());
    plan.folders.push_back(PlannedFolder{std::move(name), {}, {}});
  }
  return {};
}

// How the move of one entry ended.
enum class Moved {
  Landed,
  Failed,      // errno says why; the target's entry is where it was
  PutBack,     // the target's entry of that name had become a folder: it is back in its place
  LeftInTree,  // so had it, and it could not be put back (errno says why): it is in the tree
};

// Gives the target's entry `name`, which an exchange brought into the tree, back its place:
// by the exchange undone, or where its name in the target is free again, by a rename.
bool put_back(int from, int into, const char* name) {
  if (::renameat2(from, name, into, name, RENAME_EXCHANGE) == 0) return true;
  return errno == ENOENT && ::renameat2(from, name, into, name, RENAME_NOREPLACE) == 0;
}

// Moves the entry `move` (at `rel` below the tops) from the folder `from` into `into`, freeing
// nothing there: an entry of that name in `into` is exchanged with it, so that it stays in the
// tree (whose removal, after the move, frees it). The target's entry may come or go
// meanwhile; one that became a folder (or that cannot be looked at) is put back and fails the
// move, as does anything in the way of a folder. Where the file system refuses both kinds of
// rename, the entry replaced is first linked into the tree under a free name (`aside` counts
// the names tried), and failing that replaced outright; neither ever moves a folder.
Moved move_entry(int from, int into, const Move& move, const std::string& rel, unsigned& aside) {
  const char* name = move.name.c_str();
  bool replaces = move.replaces && !move.folder;
  for (int tries = 0; tries < 4; ++tries) {
    if (::renameat2(from, name, into, name, replaces ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
      if (!replaces) return Moved::Landed;
      run_hook(detail::MoveStage::Exchanged, rel);
      struct stat replaced {};
      const bool looked = ::fstatat(from, name, &replaced, AT_SYMLINK_NOFOLLOW) == 0;
      if (looked ? !S_ISDIR(replaced.st_mode) : errno == ENOENT) return Moved::Landed;
      return put_back(from, into, name) ? Moved::PutBack : Moved::LeftInTree;
    }
    if (errno == EINVAL || errno == ENOSYS) break;
    if (move.folder || errno != (replaces ? ENOENT : EEXIST)) return Moved::Failed;
    replaces = !replaces;
  }
  for (int tries = 0; tries < 64 && !move.folder; ++tries) {
    char kept[48];
    std::snprintf(kept, sizeof kept, ".vantorix-replaced-%u", aside++);
    if (::linkat(into, name, from, kept, 0) == 0 || errno != EEXIST) break;
  }
  return ::renameat(from, name, into, name) == 0 ? Moved::Landed : Moved::Failed;
}

// The message of a move that failed part-way: which entries landed (the first `shown` of
// them, `count` in all).
std::string landed_message(const std::vector<std::string>& shown, std::size_t count, std::size_t planned,
                           const std::string& failure, const std::string& archive_name, const fs::path& target) {
  std::string text = failure + "\n";
  if (count > 0) {
    text += fmt::format("these entries of {} landed in {}:\n", archive_name, base::display_path(target));
    for (const std::string& entry : shown) text += "  " + base::escape_controls(entry) + "\n";
    if (count > shown.size()) text += fmt::format("  ... and {} more\n", count - shown.size());
  }
  text += fmt::format("cannot move every entry of {} into {}: {} of {} landed, the others did not",
                      archive_name, base::display_path(target), count, planned);
  return text;
}

}  // namespace

namespace detail {
void set_entry_move_hook(std::function<void(MoveStage, const std::string&)> next) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(next);
  hook_set = static_cast<bool>(hook);
}
}  // namespace detail

StepResult move_extracted_entries(const fs::path& tree, const fs::path& target,
                                  const std::string& archive_name, const KeepTree& keep_tree) {
  const platform::Fd tree_top(::open(tree.c_str(), kFolderFlags));
  if (!tree_top.valid()) return std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
  const platform::Fd target_top(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_top.valid()) {
    return std::unexpected(fmt::format("cannot open {}: {}", base::display_path(target), error_text(errno)));
  }
  // Every entry is checked before any moves, so that a failure here leaves the target as it was.
  Plan plan;
  {
    FolderWalk walk(tree_top.get(), target_top.get());
    if (!walk.ready()) return std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
    if (auto planned = visit_depth_first(plan, walk, [&](std::size_t folder) { return plan_folder(walk, folder, plan); });
        !planned) {
      return planned;
    }
  }
  if (plan.entries == 0) return {};
  run_hook(detail::MoveStage::Planned, "");

  // The files replaced stay in the tree, and its removal after this section frees them: an
  // ending waits for this section, and freeing a file's blocks may take long (a file system
  // that discards them at once).
  StepResult result;
  platform::run_never_cut_by_ending("vantorix: finishing the move of the extracted entries into their folder\n", [&] {
    FolderWalk walk(tree_top.get(), target_top.get());
    if (!walk.ready()) {
      const std::string failure = fmt::format("cannot move the extracted entries: {}", error_text(errno));
      result = std::unexpected(landed_message({}, 0, plan.entries, failure, archive_name, target));
      return;
    }
    std::vector<std::string> shown;  // the first entries that landed
    std::size_t landed = 0;
    unsigned aside = 0;
    result = visit_depth_first(plan, walk, [&](std::size_t folder) -> StepResult {
      for (const Move& move : plan.folders[folder].moves) {
        const std::string rel = joined(walk.place(), move.name);
        switch (move_entry(walk.tree(), walk.target(), move, rel, aside)) {
          case Moved::Landed:
            break;
          case Moved::Failed:
            return std::unexpected(fmt::format("cannot move {}: {}", base::escape_controls(rel), error_text(errno)));
          case Moved::PutBack:
            return std::unexpected(fmt::format(
                "cannot move {}: the file it replaces became a folder meanwhile, which stays as it is",
                base::escape_controls(rel)));
          case Moved::LeftInTree: {
            const int error = errno;
            const KeptTree kept = keep_tree ? keep_tree() : KeptTree{tree};
            const std::string where = base::display_path(kept.path / rel);
            if (!kept.for_good) {
              return std::unexpected(fmt::format(
                  "cannot move {}: the file it replaces became a folder meanwhile, which could not be put back "
                  "({}); that folder, with all it holds, is at {}, which could not be kept from the next "
                  "extraction into {}: move it out of there before that",
                  base::escape_controls(rel), error_text(error), where, base::display_path(target)));
            }
            return std::unexpected(fmt::format(
                "cannot move {}: the file it replaces became a folder meanwhile, which could not be put back "
                "({}); that folder is kept, with all it holds, at {}",
                base::escape_controls(rel), error_text(error), where));
          }
        }
        if (shown.size() < 20) shown.push_back(rel);
        ++landed;
        run_hook(detail::MoveStage::Landed, rel);
      }
      return {};
    });
    if (!result) result = std::unexpected(landed_message(shown, landed, plan.entries, result.error(), archive_name, target));
  });
  return result;
}

}  // namespace vantorix::orchestrator
