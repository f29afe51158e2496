// Steps the comic-book conversions share: running their wrapper programs, absolute paths,
// progress sub-ranges, the "documents" pack and archiving the pages.
#include <system_error>

#include <fmt/format.h>

#include "orchestrator/batch_archive_internal.h"
#include "orchestrator/internal.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocumentsPack = "documents";

std::string_view comic_tool_hint(ComicToolKind kind) {
  switch (kind) {
    case ComicToolKind::RenderPage:
      return "the PDF may be encrypted, corrupt, or have no renderable pages";
    case ComicToolKind::BuildEpub:
      return "one of the pages may be an image format the EPUB writer can't embed";
  }
  return "";
}

}  // namespace

std::string_view comic_tool_label(ComicToolKind kind) {
  switch (kind) {
    case ComicToolKind::RenderPage: return "rendering a page";
    case ComicToolKind::BuildEpub: return "building the EPUB";
  }
  return "";
}

StepResult run_pdf_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                        std::string_view label) {
  ToolEnd end = run_tool_to_end(std::move(command), cancel);
  if (auto* launch = std::get_if<ToolLaunchFailed>(&end)) {
    return std::unexpected(fmt::format("failed to launch pdf {}: {}", label, launch->error.text()));
  }
  if (std::holds_alternative<ToolCanceled>(end)) {
    return std::unexpected(fmt::format("pdf {} canceled", label));
  }
  if (auto* wait = std::get_if<ToolWaitFailed>(&end)) return std::unexpected(wait->error.text());
  const auto& exited = std::get<ToolExited>(end);
  // The PDF tool exits with 3 when it succeeded with warnings.
  if (exited.status.signal == 0 && (exited.status.code == 0 || exited.status.code == 3)) return {};
  if (!exited.error_text.empty()) {
    return std::unexpected(fmt::format("pdf {} failed: {}", label, exited.error_text));
  }
  return std::unexpected(fmt::format(
      "pdf {} failed \u2014 the PDF may be encrypted (wrong/no password), corrupt, or otherwise "
      "unreadable",
      label));
}

StepResult run_comic_tool(platform::Invocation command, const scheduler::CancelFlag& cancel,
                          ComicToolKind kind) {
  const std::string_view label = comic_tool_label(kind);
  ToolEnd end = run_tool_to_end(std::move(command), cancel);
  if (auto* launch = std::get_if<ToolLaunchFailed>(&end)) {
    return std::unexpected(fmt::format("failed to launch {}: {}", label, launch->error.text()));
  }
  if (std::holds_alternative<ToolCanceled>(end)) {
    return std::unexpected("comic conversion canceled");
  }
  if (auto* wait = std::get_if<ToolWaitFailed>(&end)) return std::unexpected(wait->error.text());
  const auto& exited = std::get<ToolExited>(end);
  if (exited.status.success()) return {};
  if (!exited.error_text.empty()) {
    return std::unexpected(fmt::format("{} failed: {}", label, exited.error_text));
  }
  return std::unexpected(fmt::format("{} failed \u2014 {}", label, comic_tool_hint(kind)));
}

std::expected<fs::path, std::string> make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  auto cwd = platform::current_dir();
  if (!cwd) return std::unexpected(fmt::format("resolving working dir: {}", cwd.error().text()));
  return *cwd / path;
}

void scale_archive_progress(const ScaledArchiveSink& scaled, ArchiveEvent event) {
  if (auto* progress = std::get_if<ArchiveEvent::Progress>(&event.value)) {
    progress->fraction = (scaled.end - scaled.start) * progress->fraction + scaled.start;
  }
  scaled.sink(std::move(event));
}

ArchiveSink as_archive_sink(const ScaledArchiveSink& scaled) {
  return [&scaled](ArchiveEvent event) { scale_archive_progress(scaled, std::move(event)); };
}

std::expected<fs::path, std::string> ensure_documents_pack(const fs::path& origin,
                                                           const ArchiveSink& sink) {
  auto pack_dir = ensure_flow_pack(kDocumentsPack, origin);
  if (!pack_dir) return std::unexpected(std::move(pack_dir.error()));
  sink(ArchiveEvent{ArchiveEvent::PackReady{std::string(kDocumentsPack), *pack_dir}});
  return *pack_dir;
}

StepResult move_archive_to(
    const fs::path& archive, const fs::path& output,
    const std::function<void(const fs::path&, const fs::path&, std::error_code&)>& rename) {
  std::error_code ec;
  rename(archive, output, ec);
  if (!ec) return {};
  // Most often another file system (the scratch folder is in the temp folder): copy, then
  // remove the original.
  fs::copy_file(archive, output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return std::unexpected(fmt::format("writing {}: {}", base::display_path(output),
                                       base::IoError::from_error_code(ec).text()));
  }
  fs::remove(archive, ec);
  return {};
}

StepResult zip_comic_pages(const std::vector<fs::path>& pages, const fs::path& output,
                           const fs::path& scratch, const fs::path& origin,
                           const scheduler::CancelFlag& cancel, const ScaledArchiveSink& scaled) {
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
