/*
 * Splits a path into folder, stem and extension, renders output-name templates from a stem, a UTC
 * clock and a counter, and searches for a name where stat finds nothing. split_name feeds
 * numbered_candidate, and FreeNames::next walks those candidates; unique_output_path takes the
 * first answer, and the staging and commit code reuse the same split and search. The collision
 * policies are mapped to their texts and parsed back from them.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/common.h"
#include "common/path_names.h"

namespace vantorix::common {

namespace detail {

NameParts split_name(const std::filesystem::path& path) {
  // A trailing separator names the same entry: "out/a/" is "out/a".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);

  NameParts parts;
  parts.stem = "output";
  // Both an empty path and the root keep the stem "output", with has_folder false.
  if (text.empty() || text == "/") return parts;  // no folder and no name
  parts.has_folder = true;
  // A bare name such as "b.txt" gets an empty folder, which keeps numbered candidates relative.
  parts.folder = trimmed.parent_path();

  const std::string name = trimmed.filename().native();
  // "." and ".." name no file, so the stem stays "output" and there is no extension.
  if (name.empty() || name == "." || name == "..") return parts;

  // A name whose only dot is its first character is all stem (".config").
  const auto dot = name.rfind('.');
  std::string stem = name;
  std::optional<std::string> extension;
  // The last dot splits: "photo.small.png" gives "photo.small" and "png". "name." gives an empty
  // extension, so its numbered name is "name (1).". ".config" stays all stem.
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  // Stem and extension are checked separately, so "\xff\xfe.png" numbers as "output (1).png".
  if (base::is_valid_utf8(stem)) parts.stem = stem;
  if (extension && base::is_valid_utf8(*extension)) parts.extension = extension;
  return parts;
}

}  // namespace detail

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  // Each search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::string_view collision_policy_text(CollisionPolicy policy) {
  switch (policy) {
    case CollisionPolicy::Suffix: return "suffix";
    case CollisionPolicy::Overwrite: return "overwrite";
    case CollisionPolicy::Skip: return "skip";
  }
  // Reached only by a value outside the three enumerators.
  return "suffix";
}

std::optional<CollisionPolicy> parse_collision_policy(std::string_view text) {
  // Matching is exact and case-sensitive.
  for (auto policy : {CollisionPolicy::Suffix, CollisionPolicy::Overwrite, CollisionPolicy::Skip}) {
    if (collision_policy_text(policy) == text) return policy;
  }
  return std::nullopt;
}

std::string render_output_name(std::string_view template_, std::string_view stem,
                               std::optional<std::uint32_t> counter,
                               std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::string safe_template =
      base::is_valid_utf8(template_) ? std::string(template_) : base::utf8_lossy(template_);
  std::string text = base::trim(safe_template).empty() ? std::string("{name}") : safe_template;

  // Whole seconds since 1970, floored; anything before 1970 counts as its first second.
  const auto since_epoch = floor<seconds>(now.time_since_epoch());
  // Flooring rather than truncating means half a second before 1970 becomes -1s, which is then
  // clamped to 0.
  const seconds clamped = since_epoch < seconds::zero() ? seconds::zero() : since_epoch;
  const sys_days day{floor<days>(clamped)};
  const year_month_day date{day};
  // The seconds within the day: 09:15:05 renders as "091505".
  const hh_mm_ss clock{clamped - floor<days>(clamped)};

  const std::string date_text =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  const std::string time_text = fmt::format("{:02}{:02}{:02}", clock.hours().count(),
                                            clock.minutes().count(), clock.seconds().count());
  const std::string counter_text = fmt::format("{}", counter.value_or(1));

  // Because of this order, a stem holding "{time}" is expanded, while a stem holding "{name}"
  // stays literal.
  text = replace_all(std::move(text), "{name}", stem);
  text = replace_all(std::move(text), "{date}", date_text);
  text = replace_all(std::move(text), "{time}", time_text);
  text = replace_all(std::move(text), "{n}", counter_text);
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '-';
  }

  // The stem is inserted as given and may be invalid UTF-8, so the text is repaired once more.
  if (!base::is_valid_utf8(text)) text = base::utf8_lossy(text);
  // White space is trimmed once, before the dots, so ". {name} ." keeps " photo ".
  std::string_view trimmed = base::trim(text);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  // The stem comes back as given, even when it is empty or starts with dots.
  if (trimmed.empty()) return std::string(stem);
  return std::string(trimmed);
}

namespace detail {

// The numbered sibling "stem (i).ext" of a path split into `parts`.
std::filesystem::path numbered_candidate(const NameParts& parts, std::uint32_t i) {
  std::string name = parts.extension ? fmt::format("{} ({}).{}", parts.stem, i, *parts.extension)
                                     : fmt::format("{} ({})", parts.stem, i);
  const std::filesystem::path folder = parts.has_folder ? parts.folder : std::filesystem::path(".");
  return folder.empty() ? std::filesystem::path(name) : folder / name;
}

bool can_read_metadata(const std::filesystem::path& path) {
  struct stat info;
  // stat follows links, so a dangling link counts as free here.
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::filesystem::path> FreeNames::next() {
  if (number_ == 0) {
    number_ = 1;
    // The path itself is tried only once; later calls start at number 1.
    if (!can_read_metadata(path_)) return path_;
  }
  // The path is split only once the path itself is taken.
  if (!parts_) parts_ = split_name(path_);
  // UINT32_MAX itself is never tried; after the last number the result is none.
  while (number_ < UINT32_MAX) {
    std::filesystem::path candidate = numbered_candidate(*parts_, number_++);
    if (!can_read_metadata(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace detail

std::filesystem::path unique_output_path(const std::filesystem::path& path) {
  return detail::FreeNames(path).next().value_or(path);
}

}  // namespace vantorix::common
