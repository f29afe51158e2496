// PDF to comic: the PDF is split into single-page files, each page is rendered to a JPEG
// picture, and the pictures are archived in page order as the CBZ (with what the PDF says of
// itself, its title, author, subject and bookmarks, as its ComicInfo.xml).
#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "formats/formats.h"
#include "orchestrator/comic_flow.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/flow_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPdfToolsPack = "pdftools";
constexpr std::string_view kDocumentsPack = "documents";

}  // namespace

std::expected<std::vector<fs::path>, std::string> split_pdf_pages(
    const fs::path& input, const fs::path& split_dir, const fs::path& origin,
    const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  auto detected = formats::detect_file(input);
  if (!detected) return std::unexpected(fmt::format("read error: {}", detected.error().text()));
  if (!*detected) return std::unexpected(fmt::format("could not read {}", base::display_path(input)));
  if ((*detected)->format != "pdf") {
    return std::unexpected(fmt::format("{} is not a PDF ({}); PDF operations need PDF inputs",
                                       base::display_path(input), (*detected)->format));
  }

  const auto pack = ensure_flow_pack(kPdfToolsPack, origin, sink);
  if (!pack) return std::unexpected(std::move(pack.error()));

  std::error_code ec;
  fs::create_directories(split_dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("creating {}: {}", base::display_path(split_dir), base::io_error_text(ec)));
  }
  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});

  auto absolute_dir = make_absolute(split_dir);
  if (!absolute_dir) return std::unexpected(std::move(absolute_dir.error()));

  platform::Invocation command;
  command.program = pack->dir / "bin/pdf-tools";
  command.args = {"split", absolute_dir->native(), input.native()};
  if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Pdf, "split"); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});

  // Only a regular file is a page: not a folder the tool made, nor an entry that cannot be
  // looked at, nor a link, which is never followed out of the scratch folder.
  std::vector<fs::path> pages;
  if (auto listed = list_folder(*absolute_dir, {.regular_files_only = true}, pages); !listed) {
    return std::unexpected(std::move(listed.error()));
  }

  if (pages.empty()) {
    return std::unexpected("split produced no pages \u2014 the PDF may be empty or unreadable");
  }
  for (const fs::path& page : pages) sink(ArchiveEvent{ArchiveEvent::Entry{page}});
  return pages;
}

ComicResult pdf_to_comic(const fs::path& input, const fs::path& output, const fs::path& scratch,
                         const common::ConvertOptions& options, const fs::path& origin,
                         const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  std::vector<fs::path> pages;
  {
    const ScaledArchiveSink splitting{sink, 0.0f, 0.1f};
    auto split = split_pdf_pages(input, scratch / "split", origin, cancel,
                                 as_archive_sink(splitting));
    if (!split) return std::unexpected(std::move(split.error()));
    pages = std::move(*split);
  }
  if (auto counted = check_comic_page_count(input, pages.size()); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  sort_natural(pages);

  const auto documents = ensure_flow_pack(kDocumentsPack, origin, sink);
  if (!documents) return std::unexpected(std::move(documents.error()));

  auto pages_dir = make_page_folder(scratch);
  if (!pages_dir) return std::unexpected(std::move(pages_dir.error()));

  std::vector<fs::path> pictures;
  pictures.reserve(pages.size());
  const float count = static_cast<float>(pages.size());
  for (std::size_t k = 1; k <= pages.size(); ++k) {
    if (cancel.is_set()) return std::unexpected("comic conversion canceled");
    if (const WholeFlowLimit* whole = current_flow_limit(); whole && whole->passed()) {
      return std::unexpected(whole->message());
    }
    const fs::path picture = *pages_dir / fmt::format("p{:05}.{}", k, "jpg");

    platform::Invocation command;
    command.program = documents->dir / "bin/pdf-render";
    command.args = {pages[k - 1].native(), picture.native()};
    scheduler::apply_engine_env(command, options);
    if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::RenderPage); !ran) {
      return std::unexpected(std::move(ran.error()));
    }

    std::error_code status_ec;
    const fs::file_status status = fs::status(picture, status_ec);
    if (status_ec || !fs::exists(status)) return std::unexpected(fmt::format("page {} produced no image", k));
    pictures.push_back(picture);
    sink(ArchiveEvent{ArchiveEvent::Progress{static_cast<float>(k) / count * 0.75f + 0.1f}});
  }

  // What the PDF says of itself that a comic holds too (its title, author, subject and
  // bookmarks), when the splitter wrote it: the archive's ComicInfo.xml, beside the pages.
  // Only a regular file reached without a link is taken.
  const fs::path comic_info = scratch / "split" / "comic-info" / "ComicInfo.xml";
  struct stat info {};
  if (::lstat((scratch / "split" / "comic-info").c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      ::lstat(comic_info.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::error_code ec;
    fs::copy_file(comic_info, *pages_dir / "ComicInfo.xml", ec);
    if (!ec) pictures.push_back(*pages_dir / "ComicInfo.xml");
  }

  const ScaledArchiveSink archiving{sink, 0.85f, 1.0f};
  return zip_comic_pages(pictures, output, scratch, origin, cancel, archiving);
}

}  // namespace vantorix::orchestrator
