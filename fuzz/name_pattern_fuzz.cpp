// File-name patterns on hostile text: the first line is a pattern, the second a name.
// Compiling reports faults at a position inside the pattern; matching agrees with itself
// when the pattern and the name grow by the same character; and a search in a small
// folder tree (with a link loop, a dangling link and names that are not UTF-8) finds
// only paths that exist, each once unless two "**" can reach it in different ways.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/base.h"
#include "glob.h"

namespace fs = std::filesystem;
using vantorix::cli::NamePattern;

namespace {

std::size_t char_count(std::string_view text) {
  const std::string valid = vantorix::base::utf8_lossy(text);
  std::size_t chars = 0;
  for (char c : valid) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

// The search works from the current folder: a small tree in a temporary folder.
void enter_tree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorix-pattern-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
  fs::create_directories("a/b/c");
  fs::create_directories("a/B");
  fs::create_directories("\xc3\xa9t\xc3\xa9/empty");
  for (const char* file : {"a/b/c/page1.png", "a/b/page10.png", "a/x[1].jpg", "a/B/.hidden", "top.txt",
                           "\xc3\xa9t\xc3\xa9/\xc3\xa9.png", "a/\xff.bin", "a/b/c/*?"}) {
    std::ofstream(file) << "x";
  }
  fs::create_directory_symlink("..", "a/b/loop");
  fs::create_symlink("missing", "a/dangling");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool entered = (enter_tree(), true);
  (void)entered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  const std::string_view name = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  (void)vantorix::cli::is_glob_pattern(pattern);
  auto compiled = NamePattern::compile(pattern);
  if (!compiled) {
    if (compiled.error().position > char_count(pattern)) std::abort();
    (void)compiled.error().text();
  } else {
    const bool matched = compiled->matches(name);
    if (compiled->literal() && vantorix::base::is_valid_utf8(pattern) && !compiled->matches(pattern)) {
      std::abort();
    }
    // One more character in front of both: "?" takes it, and a literal takes itself.
    if (!pattern.starts_with('*')) {
      for (const std::string prefix : {"?", "q"}) {
        auto longer = NamePattern::compile(prefix + std::string(pattern));
        if (!longer || longer->matches("q" + std::string(name)) != matched) std::abort();
      }
    }
    // A final "*" takes whatever follows a match.
    if (matched && !pattern.ends_with('*') && !pattern.ends_with('/') && !pattern.ends_with('\\')) {
      auto open_end = NamePattern::compile(std::string(pattern) + "*");
      if (open_end && !open_end->matches(std::string(name) + "tail")) std::abort();
    }
  }

  // Searches stay inside the tree: no root, no dots that could climb out. A command line
  // cannot hold a NUL, and a path with one names the folder before it to the system.
  const bool confined = pattern.find_first_of(std::string_view(".\0", 2)) == std::string_view::npos;
  if (confined && pattern.size() <= 48 && !pattern.empty() && pattern.front() != '/' &&
      pattern.front() != '\\') {
    auto found = vantorix::cli::glob_paths(pattern);
    if (found.has_value() != compiled.has_value()) {
      // A whole pattern that compiles can still hold a component that does not.
      if (found.has_value()) std::abort();
    }
    const bool one_recursive = pattern.find("**") == pattern.rfind("**");
    if (found) {
      std::set<fs::path> seen;
      for (const auto& path : *found) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) std::abort();
        if (!seen.insert(path).second && one_recursive) std::abort();
      }
    }
  }
  return 0;
}
