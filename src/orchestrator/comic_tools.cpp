// Steps the comic-book conversions share: progress sub-ranges, the page folder and archiving
// the pages.
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/comic_flow.h"
#include "orchestrator/flow_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

// Maps a progress fraction from 0..1 into the sink's start..end range and passes every other event
// on unchanged. For example, start 0.5, end 1.0 and fraction 0.5 give 0.5 * 0.5 + 0.5 = 0.75.
void scale_archive_progress(const ScaledArchiveSink& scaled, ArchiveEvent event) {
  if (auto* progress = std::get_if<ArchiveEvent::Progress>(&event.value)) {
    progress->fraction = (scaled.end - scaled.start) * progress->fraction + scaled.start;
  }
  scaled.sink(std::move(event));
}

ArchiveSink as_archive_sink(const ScaledArchiveSink& scaled) {
  // The lambda holds `scaled` by reference, so the returned sink must not be called after that
  // `ScaledArchiveSink` is gone.
  return [&scaled](ArchiveEvent event) { scale_archive_progress(scaled, std::move(event)); };
}

std::expected<fs::path, std::string> make_page_folder(const fs::path& scratch) {
  const fs::path folder = scratch / "pages";
  std::error_code ec;
  // An existing page folder is not an error here, so a scratch folder can be reused.
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(fmt::format("creating the page dir: {}", base::io_error_text(ec)));
  }
  return folder;
}

StepResult move_archive_to(
    const fs::path& archive, const fs::path& output,
    const std::function<void(const fs::path&, const fs::path&, std::error_code&)>& rename) {
  std::error_code ec;
  // The rename is passed in so the copy fallback below can be driven without a second file system.
  rename(archive, output, ec);
  if (!ec) return {};
  // Most often another file system (the scratch folder is in the temp folder): copy, then
  // remove the original.
  fs::copy_file(archive, output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("writing {}: {}", base::display_path(output), base::io_error_text(ec)));
  }
  // A failure to delete the scratch copy is not reported: the output has already been written in
  // full.
  fs::remove(archive, ec);
  return {};
}

StepResult zip_comic_pages(const std::vector<fs::path>& pages, const fs::path& output,
                           const fs::path& scratch, const fs::path& origin,
                           const scheduler::CancelFlag& cancel, const ScaledArchiveSink& scaled) {
  // The archive is built inside the scratch folder and only moved to `output` once
  // `create_archive` has succeeded, so a failed or canceled run leaves the output path untouched.
  const fs::path archive = scratch / "comic.zip";
  const ArchiveSink sink = as_archive_sink(scaled);
  auto created = create_archive(pages, archive, common::ConvertOptions{}, origin, cancel, sink);
  if (!created) return std::unexpected(std::move(created.error()));
  return move_archive_to(archive, output,
                         [](const fs::path& from, const fs::path& to, std::error_code& ec) {
                           fs::rename(from, to, ec);
                         });
}

}  // namespace vantorix::orchestrator
