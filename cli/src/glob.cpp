/*
 * Compiles shell-style name patterns and finds the paths they name. compile turns a text into
 * tokens and reports syntax faults with character positions. matches runs those tokens over one
 * name, with a single backtracking point. glob_paths checks the whole pattern, splits it at '/' or
 * '\\' into one NamePattern per component, and hands them to Search, which walks the tree from "."
 * or "/". Search works last-in first-out, so each folder is finished before its next sibling, and
 * it keeps a stack of folder identities being expanded to stop link loops.
 */
#include "glob.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/base.h"

namespace vantorix::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// Command-line texts are valid UTF-8; anything else is decoded lossily first.
std::u32string decode(std::string_view text) {
  std::string valid;
  if (!base::is_valid_utf8(text)) {
    valid = base::utf8_lossy(text);
    text = valid;
  }
  std::u32string out;
  // decode_utf8_at moves pos past the character it reads, so the loop ends after the last
  // character.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(base::decode_utf8_at(text, pos));
  return out;
}

// Members of a class: "a-z" is a range, anything else one character.
std::vector<NamePattern::Range> parse_members(std::u32string_view s) {
  std::vector<NamePattern::Range> ranges;
  for (std::size_t i = 0; i < s.size();) {
    // A range needs three characters with '-' in the middle, so a '-' first or last is a member
    // itself: "-a" gives {'-'} and {'a'}.
    if (i + 3 <= s.size() && s[i + 1] == U'-') {
      ranges.push_back({s[i], s[i + 2]});
      i += 3;
    } else {
      ranges.push_back({s[i], s[i]});
      i += 1;
    }
  }
  return ranges;
}

// A range whose first is above its last, such as "c-a", matches nothing.
bool in_ranges(const std::vector<NamePattern::Range>& ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const NamePattern::Range& r) { return r.first <= c && c <= r.last; });
}

bool dir_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows links
}

// symlink_status makes a link count as present even when its target is missing.
bool exists_or_link(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::string PatternError::text() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, message);
}

bool is_glob_pattern(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

// Any '?', '*' or '[' clears literal_. A '/' or '\\' becomes a plain Char token, which is why
// glob_paths also compiles each component on its own.
std::expected<NamePattern, PatternError> NamePattern::compile(std::string_view pattern) {
  using Kind = Token::Kind;
  const std::u32string chars = decode(pattern);
  NamePattern compiled;
  compiled.text_ = std::string(pattern);
  auto& tokens = compiled.tokens_;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Kind::AnyChar, 0, {}});
      compiled.literal_ = false;
      ++i;
    } else if (c == U'*') {
      compiled.literal_ = false;
      const std::size_t first = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const std::size_t count = i - first;
      // The position is that of the third star: in "a***" the run starts at 1, so the error is at
      // 3.
      if (count > 2) return std::unexpected(PatternError{first + 2, std::string(kWildcards)});
      if (count == 1) {
        tokens.push_back({Kind::AnySequence, 0, {}});
        continue;
      }
      // "**" stands for any number of folders only as a whole component.
      if (first != 0 && !is_separator(chars[first - 1])) {
        return std::unexpected(PatternError{first - 1, std::string(kRecursive)});
      }
      if (i < chars.size()) {
        if (!is_separator(chars[i])) return std::unexpected(PatternError{i, std::string(kRecursive)});
        ++i;
      }
      compiled.recursive_ = true;
      if (tokens.empty() || tokens.back().kind != Kind::AnyRecursiveSequence) {
        tokens.push_back({Kind::AnyRecursiveSequence, 0, {}});
      }
    } else if (c == U'[') {
      compiled.literal_ = false;
      // The first character after "[" or "[!" is always a member, even "]".
      std::size_t members_from = 0;
      bool negated = false;
      // "[!" needs four characters, for a member and a ']', and "[" needs three. Otherwise
      // members_from stays 0, which no real start can equal, since a start is at least i + 1.
      if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
        members_from = i + 2;
        negated = true;
      } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
        members_from = i + 1;
      }
      std::size_t close = std::u32string::npos;
      // Searching from one past the first member lets that member be ']', as in "[]]".
      if (members_from != 0) close = chars.find(U']', members_from + 1);
      if (close == std::u32string::npos) {
        return std::unexpected(PatternError{i, std::string(kInvalidRange)});
      }
      tokens.push_back({negated ? Kind::AnyExcept : Kind::AnyWithin, 0,
                        parse_members(std::u32string_view(chars).substr(
                            members_from, close - members_from))});
      i = close + 1;
    } else {
      tokens.push_back({Kind::Char, c, {}});
      ++i;
    }
  }
  return compiled;
}

bool NamePattern::starts_with_literal_dot() const {
  return !tokens_.empty() && tokens_.front().kind == Token::Kind::Char &&
         tokens_.front().ch == U'.';
}

bool NamePattern::matches(std::string_view name) const {
  using Kind = Token::Kind;
  const std::u32string text = decode(name);
  // Greedy match with one backtracking point: the last "*" seen.
  std::size_t t = 0, n = 0;
  std::size_t star_t = std::u32string::npos, star_n = 0;
  // t indexes tokens and n indexes characters; star_t and star_n record the last star and the text
  // position it was taken at.
  while (n < text.size()) {
    if (t < tokens_.size()) {
      const Token& token = tokens_[t];
      const char32_t c = text[n];
      bool one = false;
      switch (token.kind) {
        case Kind::AnySequence:
        case Kind::AnyRecursiveSequence:
          // A star first matches nothing; the mismatch path below widens it.
          star_t = t++;
          star_n = n;
          continue;
        case Kind::Char: one = token.ch == c; break;
        case Kind::AnyChar: one = true; break;
        case Kind::AnyWithin: one = in_ranges(token.ranges, c); break;
        case Kind::AnyExcept: one = !in_ranges(token.ranges, c); break;
      }
      if (one) {
        ++t;
        ++n;
        continue;
      }
    }
    // On a mismatch, or when the tokens run out before the text, the last star takes one more
    // character and matching resumes after it. With no star, the name fails. For "*.tar.gz"
    // against "x.tar.gz.tar.gz", the star grows until the final ".tar.gz" lines up.
    if (star_t == std::u32string::npos) return false;
    t = star_t + 1;
    n = ++star_n;
  }
  // Stars left at the end match the empty rest, so "*" matches an empty name while "?" does not.
  while (t < tokens_.size() && (tokens_[t].kind == Kind::AnySequence ||
                                tokens_[t].kind == Kind::AnyRecursiveSequence)) {
    ++t;
  }
  return t == tokens_.size();
}

// ---- the search -----------------------------------------------------------------------

namespace {

constexpr std::size_t kMatched = std::numeric_limits<std::size_t>::max();

// A path still to look at, with the index of the component it is to be matched against
// (kMatched: it is a result already).
struct Item {
  fs::path path;
  std::size_t index;
};

// A folder's identity as device and inode. It is taken by stat, so links resolve to their target;
// equal ids mean the same folder reached by two paths.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

class Search {
 public:
  Search(const std::vector<NamePattern>& components, bool require_dir)
      : components_(components), require_dir_(require_dir) {}

  // When the first component is recursive, the scope's own identity goes on the ancestor stack, so
  // a link back to the top is not walked again.
  std::vector<fs::path> run(const fs::path& scope) {
    std::vector<Item> todo;
    std::optional<DirId> expanded;
    if (components_.front().recursive()) expanded = dir_id(scope);
    fill(todo, 0, scope);
    process(std::move(todo), expanded);
    return std::move(results_);
  }

 private:
  // Items are taken last-in first-out: every item, and all that it leads to, is done before
  // the item that was queued before it. Children are queued in descending name order, so
  // they are taken in ascending order.
  void process(std::vector<Item> todo, std::optional<DirId> expanded) {
    // The expanded folder stays on the ancestor stack only while the items queued from it are
    // stepped.
    if (expanded) ancestors_.push_back(*expanded);
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) step(*it);
    if (expanded) ancestors_.pop_back();
  }

  void step(const Item& item) {
    if (item.index == kMatched) {
      if (!require_dir_ || dir_exists(item.path)) results_.push_back(item.path);
      return;
    }
    const std::size_t last = components_.size() - 1;
    std::size_t index = item.index;
    std::vector<Item> todo;
    std::optional<DirId> expanded;
    if (components_[index].recursive()) {
      // A run of recursive components acts as one; next is the last of them.
      std::size_t next = index;
      while (next + 1 < components_.size() && components_[next + 1].recursive()) ++next;
      // A folder is expanded under the recursive run. In the same step its own name is tried
      // against the component after the run, which is how "**" matches zero folders.
      if (dir_exists(item.path)) {
        // A folder reached again through a link below itself is not searched again.
        expanded = dir_id(item.path);
        // An identity already on the stack, or no identity at all, leaves the folder unexpanded,
        // though its name is still matched.
        if (expanded && std::find(ancestors_.begin(), ancestors_.end(), *expanded) == ancestors_.end()) {
          fill(todo, next, item.path);
        } else {
          expanded.reset();
        }
        // When the run is last, each folder reached is a result, recorded before what lies inside
        // it; files are dropped.
        if (next == last) {
          results_.push_back(item.path);
          process(std::move(todo), expanded);
          return;
        }
        index = next + 1;
      } else if (next == last) {
        return;
      } else {
        index = next + 1;
      }
    }
    const std::string name = item.path.filename().native();
    // Names that are not valid UTF-8 never match here. Literal components never reach this point,
    // because fill looks their names up directly.
    if (base::is_valid_utf8(name) && components_[index].matches(name)) {
      if (index == last) {
        if (!require_dir_ || dir_exists(item.path)) results_.push_back(item.path);
      } else {
        fill(todo, index + 1, item.path);
      }
    }
    process(std::move(todo), expanded);
  }

  // Queues what component `index` finds in `path`.
  void fill(std::vector<Item>& todo, std::size_t index, const fs::path& path) {
    // Once the last component is used up the path is a result; otherwise the following component
    // is applied to it straight away.
    auto add = [&](fs::path next) {
      if (index + 1 == components_.size()) {
        todo.push_back({std::move(next), kMatched});
      } else {
        fill(todo, index + 1, next);
      }
    };
    const NamePattern& component = components_[index];
    const bool is_dir = dir_exists(path);
    // At the current folder paths stay bare, so results come without a "./" prefix.
    const bool current = path.native() == ".";
    if (const std::string* literal = component.literal()) {
      // No wildcard: only that one name can match, so it is looked up, not listed.
      const bool special = *literal == "." || *literal == "..";
      // "." and ".." are only required to sit under a folder. Any other literal name must exist,
      // and a dangling link counts.
      fs::path next = current ? fs::path(*literal) : path / *literal;
      if ((special && is_dir) || (!special && exists_or_link(next))) add(std::move(next));
      return;
    }
    if (!is_dir) return;
    std::vector<fs::path> children;
    std::error_code ec;
    fs::directory_iterator entries(path, ec);
    if (ec) return;  // unreadable folders are skipped without a word
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      // An error partway through drops the whole folder, not just its remaining entries.
      if (ec) return;
      fs::path child = entries->path();
      children.push_back(current ? child.filename() : std::move(child));
    }
    if (ec) return;
    // "." and ".." are never listed; only a pattern that begins with a dot reaches them, in
    // their place in the order like any other name.
    if (component.starts_with_literal_dot()) {
      for (const char* special : {".", ".."}) {
        children.push_back(current ? fs::path(special) : path / special);
      }
    }
    // Sorted in descending order of the raw name bytes, so process, taking items from the back,
    // steps them in ascending order; ".-x" sorts between "." and "..".
    std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() > b.filename().native();
    });
    // Children keep the same index, because step matches each child's name against this component.
    for (auto& child : children) todo.push_back({std::move(child), index});
  }

  const std::vector<NamePattern>& components_;
  const bool require_dir_;
  // Identities of the folders being expanded, outermost first.
  std::vector<DirId> ancestors_;
  std::vector<fs::path> results_;
};

}  // namespace

std::expected<std::vector<fs::path>, PatternError> glob_paths(std::string_view pattern) {
  // The whole text first, then each component by itself.
  if (auto whole = NamePattern::compile(pattern); !whole) return std::unexpected(whole.error());

  const bool rooted = !pattern.empty() && (pattern.front() == '/' || pattern.front() == '\\');
  std::string_view rest = rooted ? pattern.substr(1) : pattern;
  std::vector<NamePattern> components;
  std::size_t start = 0;
  // Splits at either separator; a final separator ends the loop without adding an empty component.
  while (start < rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    auto component = NamePattern::compile(rest.substr(start, end - start));
    if (!component) return std::unexpected(component.error());
    components.push_back(std::move(*component));
    start = end + 1;
  }
  // An empty pattern, or one that is only a separator, names nothing.
  if (components.empty()) return std::vector<fs::path>{};
  const fs::path scope = rooted ? fs::path("/") : fs::path(".");
  if (rooted && !dir_exists(scope)) return std::vector<fs::path>{};
  // A trailing separator keeps only folders among the results.
  const bool require_dir = pattern.back() == '/' || pattern.back() == '\\';
  return Search(components, require_dir).run(scope);
}

}  // namespace vantorix::cli
