// The comic-book flow's entry: which pairs it serves, the staged output, the private
// scratch folder of one call, the dispatch to the four conversions, and the commit.
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orchestrator/comic_flow.h"
#include "orchestrator/conversion_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

struct ComicPair {
  std::string_view source;
  std::string_view target;
  ComicConversion* conversion;
};

constexpr std::array<ComicPair, 6> kComicPairs{{
    {"cbz", "pdf", comic_to_pdf},
    {"cbr", "pdf", comic_to_pdf},
    {"cbz", "epub", comic_to_epub},
    {"cbr", "epub", comic_to_epub},
    {"cbr", "cbz", repack_comic},
    {"pdf", "cbz", pdf_to_comic},
}};

const ComicPair* find_comic_pair(std::string_view source, std::string_view target) {
  for (const ComicPair& pair : kComicPairs) {
    if (pair.source == source && pair.target == target) return &pair;
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> check_comic_page_count(const fs::path& input, std::size_t count) {
  if (count <= MAX_COMIC_PAGES) return {};
  return std::unexpected(fmt::format("{} has {} pages; a comic conversion takes at most {}",
                                     base::display_path(input.filename()), count, MAX_COMIC_PAGES));
}

bool is_comic_route(std::string_view source, std::string_view target) {
  return find_comic_pair(source, target) != nullptr;
}

ConvertOutcome convert_comic(std::string_view format, std::string_view target,
                             const fs::path& input, const fs::path& output,
                             common::CollisionPolicy policy,
                             const common::ConvertOptions& options, const fs::path& origin,
                             const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  const ComicPair* pair = find_comic_pair(format, target);
  if (pair == nullptr) {
    return std::unexpected(fmt::format("no comic route for {} \u2192 {}", format, target));
  }

  auto staged = common::stage_output(output);
  if (!staged) {
    return std::unexpected(
        fmt::format("staging {}: {}", base::display_path(output), staged.error().text()));
  }

  // Dropping `staged` on any early return deletes a staging file the conversion left.
  // Its lease and mark let a later run remove what it holds should this run be killed outright.
  auto folder = make_flow_folder("comic");
  if (!folder) return std::unexpected(fmt::format("comic scratch dir: {}", folder.error().text()));
  const fs::path scratch = folder->path();

  ComicResult converted = [&] {
    // Every wrapper run of the conversion is stopped at the limit of the whole, and watches
    // the free space where the pages and the output are written.
    const std::chrono::nanoseconds limit = options.timeout.value_or(COMIC_TIME_LIMIT);
    const WholeFlowLimit whole(
        limit,
        fmt::format("the conversion of {} was stopped after {}, the time limit of a whole comic conversion",
                    base::display_path(input.filename()), base::duration_text(limit)),
        {scratch, staged->staging_path().parent_path()});
    ComicResult result =
        pair->conversion(input, staged->staging_path(), scratch, options, origin, cancel, sink);
    if (result && whole.passed()) return ComicResult(std::unexpected(whole.message()));
    return result;
  }();
  platform::remove_tree(scratch);
  if (!converted) return std::unexpected(std::move(converted.error()));

  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});
  auto committed = common::commit_staged_output(std::move(*staged), policy);
  if (!committed) {
    return std::unexpected(
        fmt::format("writing {}: {}", base::display_path(output), committed.error().text()));
  }
  if (committed->skipped()) {
    return std::unexpected(fmt::format("{} already exists (skipped)", base::display_path(output)));
  }
  return std::move(*committed->path);
}

}  // namespace vantorix::orchestrator
