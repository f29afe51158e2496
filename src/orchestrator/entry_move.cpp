// Moving an extraction's checked entries into its target: one rename for each entry the
// target lacks (a folder whole) or a file that replaces a file, and a walk into each folder
// that both sides hold. Every folder is reached one name at a time without following a link,
// so a link in the target (or one that takes a folder's place meanwhile) never carries an
// entry elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/flow_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

std::string error_text(int error) {
  return base::io_error_text(std::error_code(error, std::generic_category()));
}

// The folder `rel` below the open folder `top` ("" for `top` itself), reached one name at a
// time, never through a link; -1 with errno set when it cannot be.
platform::Fd open_below(int top, const std::string& rel) {
  platform::Fd at(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  std::size_t begin = 0;
  while (at.valid() && begin < rel.size()) {
    std::size_t end = rel.find('/', begin);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(begin, end - begin);
    at = platform::Fd(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    begin = end + 1;
  }
  return at;
}

struct FolderMoves {
  std::string rel;                 // below the tops, "" for the tops themselves
  std::vector<std::string> names;  // what moves from the tree's folder into the target's
};

struct Plan {
  std::vector<FolderMoves> folders;
  std::vector<std::string> both;  // folders both sides hold, each before those below it
  std::size_t entries = 0;
};

std::string joined(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// Plans the move of the tree's folder `rel` into the target's, and of each folder below that
// both hold. Fails, naming it, where an entry cannot take its place.
StepResult plan_folder(int tree_top, int target_top, const std::string& rel, Plan& plan) {
  platform::Fd from = open_below(tree_top, rel);
  if (!from.valid()) return std::unexpected(fmt::format("cannot read the unpacked {}: {}", rel.empty() ? "entries" : rel, error_text(errno)));
  platform::Fd into = open_below(target_top, rel);
  if (!into.valid()) return std::unexpected(fmt::format("cannot open {} in the target: {}", rel, error_text(errno)));
  DIR* listing = ::fdopendir(::fcntl(from.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
  FolderMoves moves{rel, {}};
  std::vector<std::string> both;
  StepResult result;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat mine {};
    if (::fstatat(from.get(), name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(fmt::format("cannot read the unpacked {}: {}", joined(rel, name), error_text(errno)));
      break;
    }
    if (!S_ISREG(mine.st_mode) && !S_ISDIR(mine.st_mode) && !S_ISLNK(mine.st_mode)) {
      result = std::unexpected(fmt::format("cannot extract {}: it is not a file, a folder or a link", joined(rel, name)));
      break;
    }
    struct stat theirs {};
    const bool there = ::fstatat(into.get(), name.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
      result = std::unexpected(fmt::format("cannot extract {}: {}", joined(rel, name), error_text(errno)));
      break;
    }
    if (there && S_ISDIR(mine.st_mode)) {
      if (!S_ISDIR(theirs.st_mode)) {
        result = std::unexpected(fmt::format("cannot extract {}: a file of that name is in the way", joined(rel, name)));
        break;
      }
      both.push_back(name);
    } else if (there && S_ISDIR(theirs.st_mode)) {
      result = std::unexpected(fmt::format("cannot extract {}: a folder of that name is in the way", joined(rel, name)));
      break;
    } else {
      moves.names.push_back(name);
    }
    errno = 0;
  }
  if (result && errno != 0) result = std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
  ::closedir(listing);
  if (!result) return result;
  plan.entries += moves.names.size();
  if (!moves.names.empty()) plan.folders.push_back(std::move(moves));
  for (const std::string& name : both) {
    plan.both.push_back(joined(rel, name));
    if (auto planned = plan_folder(tree_top, target_top, joined(rel, name), plan); !planned) return planned;
  }
  return {};
}

// The message of a move that failed part-way: which entries landed.
std::string landed_message(const Plan& plan, std::size_t folder, std::size_t name,
                           const std::string& failure, const std::string& archive_name,
                           const fs::path& target) {
  std::vector<std::string> landed;
  std::size_t count = 0;
  for (std::size_t f = 0; f <= folder && f < plan.folders.size(); ++f) {
    const FolderMoves& moves = plan.folders[f];
    const std::size_t upto = f == folder ? name : moves.names.size();
    for (std::size_t n = 0; n < upto; ++n, ++count) {
      if (landed.size() < 20) landed.push_back(joined(moves.rel, moves.names[n]));
    }
  }
  std::string text = failure + "\n";
  if (count > 0) {
    text += fmt::format("these entries of {} landed in {}:\n", archive_name, base::display_path(target));
    for (const std::string& entry : landed) text += "  " + base::escape_controls(entry) + "\n";
    if (count > landed.size()) text += fmt::format("  ... and {} more\n", count - landed.size());
  }
  text += fmt::format("cannot move every entry of {} into {}: {} of {} landed, the others did not",
                      archive_name, base::display_path(target), count, plan.entries);
  return text;
}

}  // namespace

StepResult move_extracted_entries(const fs::path& tree, const fs::path& target,
                                  const std::string& archive_name) {
  const platform::Fd tree_top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree_top.valid()) return std::unexpected(fmt::format("cannot read the unpacked entries: {}", error_text(errno)));
  const platform::Fd target_top(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_top.valid()) {
    return std::unexpected(fmt::format("cannot open {}: {}", base::display_path(target), error_text(errno)));
  }
  // Every entry is checked before any moves, so that a failure here leaves the target as it was.
  Plan plan;
  if (auto planned = plan_folder(tree_top.get(), target_top.get(), "", plan); !planned) return planned;
  if (plan.entries == 0) return {};

  StepResult result;
  platform::run_uncut_before_ending("vantorix: finishing the move of the extracted entries into their folder\n", [&] {
    for (std::size_t f = 0; f < plan.folders.size() && result; ++f) {
      const FolderMoves& moves = plan.folders[f];
      const platform::Fd from = open_below(tree_top.get(), moves.rel);
      const int from_error = errno;
      const platform::Fd into = open_below(target_top.get(), moves.rel);
      if (!from.valid() || !into.valid()) {
        const std::string failure =
            fmt::format("cannot move into {}: {}", moves.rel, error_text(from.valid() ? errno : from_error));
        result = std::unexpected(landed_message(plan, f, 0, failure, archive_name, target));
        break;
      }
      for (std::size_t n = 0; n < moves.names.size(); ++n) {
        const char* name = moves.names[n].c_str();
        if (::renameat(from.get(), name, into.get(), name) != 0) {
          const std::string failure =
              fmt::format("cannot move {}: {}", base::escape_controls(joined(moves.rel, moves.names[n])), error_text(errno));
          result = std::unexpected(landed_message(plan, f, n, failure, archive_name, target));
          break;
        }
      }
    }
    // What stays of the tree is the folders both sides hold, emptied: removed here, deepest
    // first, so that a stop leaves no work of thousands of folders in the target to remove.
    // The tree is the program's own now, checked above: its paths lead through no link.
    if (result) {
      for (auto folder = plan.both.rbegin(); folder != plan.both.rend(); ++folder) {
        ::unlinkat(tree_top.get(), folder->c_str(), AT_REMOVEDIR);
      }
    }
  });
  return result;
}

}  // namespace vantorix::orchestrator
