// Inside the orchestrator: the comic-book flow (its entry, the four conversions, and the
// steps they share). Not part of the module's interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/common.h"
#include "orchestrator/flow_steps.h"
#include "orchestrator/orchestrator.h"
#include "scheduler/scheduler.h"

namespace vantorix::orchestrator {

using ComicResult = std::expected<void, std::string>;

// ---- the entry -------------------------------------------------------------------------

// True exactly for the pairs the comic-book flow serves (ids compared byte for byte).
bool is_comic_route(std::string_view source, std::string_view target);

ConvertOutcome convert_comic(std::string_view format, std::string_view target,
                             const std::filesystem::path& input,
                             const std::filesystem::path& output, common::CollisionPolicy policy,
                             const common::ConvertOptions& options,
                             const std::filesystem::path& origin,
                             const scheduler::CancelFlag& cancel, const ArchiveSink& sink);

// The bounds of one comic conversion, which runs one wrapper program a page for some of
// them: the most pages it takes, counted before the pages are worked on, and how long it may
// run in all (the request's time limit, when it sets one, replaces this).
inline constexpr std::size_t MAX_COMIC_PAGES = 2000;
inline constexpr std::chrono::seconds COMIC_TIME_LIMIT{1800};

// "{file} has {count} pages; a comic conversion takes at most {MAX_COMIC_PAGES}" when
// `count` is past the bound.
std::expected<void, std::string> check_comic_page_count(const std::filesystem::path& input,
                                                        std::size_t count);

// ---- the four conversions --------------------------------------------------------------

// Each writes its file at `output` (the staging path) and works inside `scratch`, which the
// caller made and removes.
using ComicConversion = ComicResult(const std::filesystem::path& input,
                                    const std::filesystem::path& output,
                                    const std::filesystem::path& scratch,
                                    const common::ConvertOptions& options,
                                    const std::filesystem::path& origin,
                                    const scheduler::CancelFlag& cancel, const ArchiveSink& sink);
ComicConversion pdf_to_comic, comic_to_pdf, comic_to_epub, repack_comic;

// ---- shared steps ----------------------------------------------------------------------

// Maps one stage's progress into [start, end] of the whole conversion.
struct ScaledArchiveSink {
  const ArchiveSink& sink;
  float start = 0;
  float end = 1;
};
void scale_archive_progress(const ScaledArchiveSink& scaled, ArchiveEvent event);
// An ArchiveSink that forwards through `scaled` (which must outlive it).
ArchiveSink as_archive_sink(const ScaledArchiveSink& scaled);

// Splits a PDF into single-page files in `split_dir`; returns them (absolute, never none)
// in path order.
std::expected<std::vector<std::filesystem::path>, std::string> split_pdf_pages(
    const std::filesystem::path& input, const std::filesystem::path& split_dir,
    const std::filesystem::path& origin, const scheduler::CancelFlag& cancel,
    const ArchiveSink& sink);
// Unpacks a comic archive into "in" of `scratch`; returns its page pictures (regular files
// only, links never followed) in natural order (never none).
std::expected<std::vector<std::filesystem::path>, std::string> extract_comic_pages(
    const std::filesystem::path& input, const std::filesystem::path& scratch,
    const common::ConvertOptions& options, const std::filesystem::path& origin,
    const scheduler::CancelFlag& cancel, const ScaledArchiveSink& scaled);
// What a comic says of itself in its ComicInfo.xml that an EPUB's or a PDF's metadata holds (empty
// where it says nothing).
struct ComicInfo {
  std::string title, writer, summary;
};
ComicInfo comic_info_from_xml(std::string_view xml);

// Builds a PDF with one page per picture, titled by `info`; returns its absolute path.
std::expected<std::filesystem::path, std::string> images_to_pdf(
    const std::vector<std::filesystem::path>& pictures, const std::filesystem::path& output,
    std::optional<std::uint8_t> quality, const std::filesystem::path& origin,
    const scheduler::CancelFlag& cancel, const ArchiveSink& sink, const ComicInfo& info = {});

// The text of "comic.md", the page list the EPUB is built from: the comic's own title (else
// the input's name), writer and summary, then its pages.
std::string comic_page_list(const std::filesystem::path& input,
                            const std::vector<std::filesystem::path>& pages,
                            const std::filesystem::path& scratch, const ComicInfo& info = {});

// Makes the folder "pages" in `scratch` (where the pages get the flow's own names); returns
// its path.
std::expected<std::filesystem::path, std::string> make_page_folder(
    const std::filesystem::path& scratch);

// Archives `pages` in order as "comic.zip" in `scratch`, then moves it to `output` (by
// rename, or by copy and delete across file systems).
StepResult zip_comic_pages(const std::vector<std::filesystem::path>& pages,
                           const std::filesystem::path& output,
                           const std::filesystem::path& scratch,
                           const std::filesystem::path& origin,
                           const scheduler::CancelFlag& cancel, const ScaledArchiveSink& scaled);
// The move step of `zip_comic_pages`; `rename` is the first attempt (std::filesystem::rename
// unless a test says otherwise).
StepResult move_archive_to(
    const std::filesystem::path& archive, const std::filesystem::path& output,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&,
                             std::error_code&)>& rename);

}  // namespace vantorix::orchestrator
