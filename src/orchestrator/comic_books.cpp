// Comic archives to PDF and EPUB, and CBR repacked as CBZ: the archive is unpacked into the
// call's scratch folder, its page pictures chosen by content and put in page order, and the
// result built by the "images" or "documents" pack, or archived again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "formats/formats.h"
#include "orchestrator/comic_flow.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/flow_steps.h"
#include "platform/platform.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImagesPack = "images";
constexpr std::string_view kDocumentsPack = "documents";

constexpr std::array<std::string_view, 10> kPageFormats{
    "png", "jpg", "gif", "bmp", "jpeg", "webp", "tiff", "heic", "heif", "avif"};

bool is_page_format(std::string_view format) {
  return std::find(kPageFormats.begin(), kPageFormats.end(), format) != kPageFormats.end();
}

// The picture formats every EPUB 3.0 reader shows (the EPUB writer's version, which takes no
// WebP). Pages of other formats are converted to PNG, which loses nothing of what was decoded.
constexpr std::array<std::string_view, 3> kEpubPageFormats{"jpg", "png", "gif"};

bool is_epub_page_format(std::string_view format) {
  return std::find(kEpubPageFormats.begin(), kEpubPageFormats.end(), format) !=
         kEpubPageFormats.end();
}

// ---- the page list ---------------------------------------------------------------------

// `text` as a YAML double-quoted string's body: quotes made apostrophes. Backslashes and
// control characters, which a POSIX file name or a comic's own XML may hold, are escaped so
// that the string stays one string.
std::string yaml_text(std::string_view text) {
  std::string quoted;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      quoted += '\'';
    } else if (c == '\\') {
      quoted += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += fmt::format("\\x{:02X}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted;
}

// The title for the front matter: the comic's own, else the input's stem.
std::string page_list_title(const fs::path& input, const ComicInfo& info) {
  if (!info.title.empty()) return yaml_text(info.title);
  const std::string stem = input.stem().native();
  if (stem.empty() || !base::is_valid_utf8(stem)) return "Comic";
  return yaml_text(stem);
}

// The text of element `name` of `xml` (its first, without child elements), its five named
// entities and numeric ones below 128 decoded; empty when it has none or is not plain text.
std::string xml_field(std::string_view xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const auto body = start + open.size();
  const auto end = xml.find(close, body);
  if (end == std::string_view::npos) return {};
  const std::string_view raw = xml.substr(body, end - body);
  if (raw.find('<') != std::string_view::npos || !base::is_valid_utf8(raw)) return {};
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (std::size_t k = 0; k < raw.size();) {
    bool decoded = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.substr(k, entity.size()) == entity) {
        text += c;
        k += entity.size();
        decoded = true;
        break;
      }
    }
    if (!decoded) text += raw[k++];
  }
  // Surrounding blanks and line ends of a pretty-printed file are not the field's.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// `page` less the leading components of `scratch`, when it lies inside it.
fs::path page_reference(const fs::path& page, const fs::path& scratch) {
  auto page_it = page.begin();
  for (auto it = scratch.begin(); it != scratch.end(); ++it, ++page_it) {
    if (page_it == page.end() || *page_it != *it) return page;
  }
  fs::path relative;
  for (; page_it != page.end(); ++page_it) relative /= *page_it;
  return relative;
}

// Characters that end a Markdown line inside a destination.
bool is_line_break(char32_t cp) {
  return cp == U'\n' || cp == U'\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F; }

// A page name comes from an archive anyone may have made. Ordinary names are written as they
// stand; a name that could end the link or the line (blanks, brackets, backslashes, line
// breaks) goes in angle brackets, with "<", ">" and "\" escaped and control characters and
// line breaks percent-encoded, so that it stays one reference to one file.
std::string link_destination(const std::string& reference) {
  bool plain = true;
  for (std::size_t pos = 0; pos < reference.size() && plain;) {
    const char32_t cp = base::decode_utf8_at(reference, pos);
    plain = !is_control(cp) && !base::is_unicode_white_space(cp) &&
            std::u32string_view(U"()<>\\[]").find(cp) == std::u32string_view::npos;
  }
  if (plain) return reference;

  std::string escaped = "<";
  for (std::size_t pos = 0; pos < reference.size();) {
    const std::size_t begin = pos;
    const char32_t cp = base::decode_utf8_at(reference, pos);
    if (is_control(cp) || is_line_break(cp)) {
      for (std::size_t i = begin; i < pos; ++i) {
        escaped += fmt::format("%{:02X}", static_cast<unsigned char>(reference[i]));
      }
    } else {
      if (cp == U'<' || cp == U'>' || cp == U'\\') escaped += '\\';
      escaped.append(reference, begin, pos - begin);
    }
  }
  escaped += '>';
  return escaped;
}

// Moves the pages, in page order, to names of the flow's own in "pages" of the scratch
// folder: p00001 and on, with the extension of each page's format. The page list then names
// each page by a text that can mean nothing but that file, whatever the archive called it
// (the EPUB builder reads entities, percent escapes, "#" and "?" in a reference).
std::expected<std::vector<fs::path>, std::string> give_pages_own_names(
    const std::vector<fs::path>& pictures, const fs::path& scratch) {
  auto folder = make_page_folder(scratch);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  std::vector<fs::path> named;
  named.reserve(pictures.size());
  for (std::size_t k = 1; k <= pictures.size(); ++k) {
    const fs::path& picture = pictures[k - 1];
    auto detected = formats::detect_file(picture);
    if (!detected) return std::unexpected(fmt::format("read error: {}", detected.error().text()));
    if (!*detected) return std::unexpected(fmt::format("could not read {}", base::display_path(picture)));
    fs::path page = *folder / fmt::format("p{:05}.{}", k, (*detected)->format);
    fs::rename(picture, page, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("naming page {} ({}): {}", k, base::display_path(picture), base::io_error_text(ec)));
    }
    named.push_back(std::move(page));
  }
  return named;
}

// Converts each page an EPUB reader need not show (TIFF, BMP, WebP, HEIC, AVIF) to PNG with
// the images pack, in place of the original; the others stay as they are, byte for byte.
std::expected<void, std::string> make_pages_epub_pictures(std::vector<fs::path>& pages,
                                                          const fs::path& origin,
                                                          const scheduler::CancelFlag& cancel,
                                                          const ArchiveSink& sink) {
  std::optional<ReadyPack> images;
  for (fs::path& page : pages) {
    std::string format = page.extension().native();  // ".tiff", as give_pages_own_names gave it
    if (!format.empty()) format.erase(0, 1);
    if (is_epub_page_format(format)) continue;
    if (!images) {
      auto pack = ensure_flow_pack(kImagesPack, origin, sink);
      if (!pack) return std::unexpected(std::move(pack.error()));
      images = std::move(*pack);
    }
    if (cancel.is_set()) return std::unexpected("comic conversion canceled");
    fs::path converted = page;
    converted.replace_extension(".png");
    platform::Invocation command;
    command.program = images->dir / "bin/vips";
    command.args = {"copy", page.native(), converted.native()};
    if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::ConvertPage); !ran) {
      return std::unexpected(fmt::format("page {}: {}", page.stem().native(), ran.error()));
    }
    std::error_code ec;
    fs::remove(page, ec);
    page = std::move(converted);
  }
  return {};
}

// Writes `text` to `path`, created or truncated.
base::IoResult<void> write_text_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::IoError::from_errno());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = base::IoError::from_errno();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(base::IoError::from_errno());
  return {};
}

}  // namespace

namespace {

// The ComicInfo.xml at the top of an unpacked comic: a regular file (a link is never
// followed), of which the first MiB is read; none when it is missing or unreadable.
ComicInfo read_comic_info(const fs::path& unpacked) {
  const fs::path file = unpacked / "ComicInfo.xml";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return {};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string xml(1 << 20, '\0');
  std::size_t got = 0;
  while (got < xml.size()) {
    const ssize_t n = ::read(fd, xml.data() + got, xml.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  xml.resize(got);
  return comic_info_from_xml(xml);
}

}  // namespace

ComicInfo comic_info_from_xml(std::string_view xml) {
  return {.title = xml_field(xml, "Title"), .writer = xml_field(xml, "Writer"),
          .summary = xml_field(xml, "Summary")};
}

std::string comic_page_list(const fs::path& input, const std::vector<fs::path>& pages,
                            const fs::path& scratch, const ComicInfo& info) {
  std::string text = fmt::format("---\ntitle: \"{}\"\n", page_list_title(input, info));
  if (!info.writer.empty()) text += fmt::format("author: \"{}\"\n", yaml_text(info.writer));
  if (!info.summary.empty()) text += fmt::format("description: \"{}\"\n", yaml_text(info.summary));
  text += "---\n\n";
  for (const fs::path& page : pages) {
    const std::string reference = base::path_text(page_reference(page, scratch));
    text += fmt::format("![]({})\n\n", link_destination(reference));
  }
  return text;
}

std::expected<std::vector<fs::path>, std::string> extract_comic_pages(
    const fs::path& input, const fs::path& scratch, const common::ConvertOptions& options,
    const fs::path& origin, const scheduler::CancelFlag& cancel,
    const ScaledArchiveSink& scaled) {
  auto files =
      extract_archive(input, scratch / "in", options, origin, cancel, as_archive_sink(scaled));
  if (!files) return std::unexpected(std::move(files.error()));

  std::vector<fs::path> pictures;
  for (fs::path& file : *files) {
    // Only a regular file from the archive can be a page: a link (to any file on the disk)
    // is never followed out of the scratch folder, and a FIFO is never opened.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) continue;
    auto detected = formats::detect_file(file);
    // Metadata files (ComicInfo.xml, notes) and unreadable files are not pages.
    if (detected && *detected && is_page_format((*detected)->format)) {
      pictures.push_back(std::move(file));
    }
  }
  if (pictures.empty()) {
    return std::unexpected(
        "no page images were found in this comic archive \u2014 it may be empty, or hold only "
        "metadata files");
  }
  if (auto counted = check_comic_page_count(input, pictures.size()); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  sort_natural(pictures);
  return pictures;
}

std::expected<fs::path, std::string> images_to_pdf(const std::vector<fs::path>& pictures,
                                                   const fs::path& output,
                                                   std::optional<std::uint8_t> quality,
                                                   const fs::path& origin,
                                                   const scheduler::CancelFlag& cancel,
                                                   const ArchiveSink& sink, const ComicInfo& info) {
  if (pictures.empty()) return std::unexpected("add at least one image to build a PDF");
  for (const fs::path& picture : pictures) {
    auto detected = formats::detect_file(picture);
    if (!detected) return std::unexpected(fmt::format("read error: {}", detected.error().text()));
    if (!*detected) return std::unexpected(fmt::format("could not read {}", base::display_path(picture)));
    if (!is_page_format((*detected)->format)) {
      return std::unexpected(
          fmt::format("{} is not an image ({}); images\u2192PDF needs image inputs",
                      base::display_path(picture), (*detected)->format));
    }
  }

  const auto pack = ensure_flow_pack(kImagesPack, origin, sink);
  if (!pack) return std::unexpected(std::move(pack.error()));
  sink(ArchiveEvent{ArchiveEvent::Progress{0.0f}});

  auto absolute_output = make_absolute(output);
  if (!absolute_output) return std::unexpected(std::move(absolute_output.error()));

  platform::Invocation command;
  command.program = pack->dir / "bin/images-to-pdf";
  command.args.push_back(absolute_output->native());
  for (const fs::path& picture : pictures) command.args.push_back(picture.native());
  if (quality) command.set_env("MC_QUALITY", fmt::format("{}", *quality));
  // The box takes its settings one a line: a field's line ends and controls become blanks.
  const auto one_line = [](std::string text) {
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
  };
  if (!info.title.empty()) command.set_env("MC_PDF_TITLE", one_line(info.title));
  if (!info.writer.empty()) command.set_env("MC_PDF_AUTHOR", one_line(info.writer));
  if (!info.summary.empty()) command.set_env("MC_PDF_SUBJECT", one_line(info.summary));
  if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::Pdf, "images\u2192pdf");
      !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});
  return *absolute_output;
}

ComicResult comic_to_pdf(const fs::path& input, const fs::path& output, const fs::path& scratch,
                         const common::ConvertOptions& options, const fs::path& origin,
                         const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  const ScaledArchiveSink extracting{sink, 0.0f, 0.5f};
  auto pictures = extract_comic_pages(input, scratch, options, origin, cancel, extracting);
  if (!pictures) return std::unexpected(std::move(pictures.error()));

  const ScaledArchiveSink building{sink, 0.5f, 1.0f};
  auto built = images_to_pdf(*pictures, output, options.quality, origin, cancel,
                             as_archive_sink(building), read_comic_info(scratch / "in"));
  if (!built) return std::unexpected(std::move(built.error()));
  return {};
}

ComicResult comic_to_epub(const fs::path& input, const fs::path& output, const fs::path& scratch,
                          const common::ConvertOptions& options, const fs::path& origin,
                          const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  const ScaledArchiveSink extracting{sink, 0.0f, 0.5f};
  auto pictures = extract_comic_pages(input, scratch, options, origin, cancel, extracting);
  if (!pictures) return std::unexpected(std::move(pictures.error()));
  auto pages = give_pages_own_names(*pictures, scratch);
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (auto shown = make_pages_epub_pictures(*pages, origin, cancel, sink); !shown) {
    return std::unexpected(std::move(shown.error()));
  }

  const std::string page_list = comic_page_list(input, *pages, scratch, read_comic_info(scratch / "in"));
  if (auto written = write_text_file(scratch / "comic.md", page_list); !written) {
    return std::unexpected(fmt::format("writing the page list: {}", written.error().text()));
  }

  const auto documents = ensure_flow_pack(kDocumentsPack, origin, sink);
  if (!documents) return std::unexpected(std::move(documents.error()));

  auto absolute_output = make_absolute(output);
  if (!absolute_output) return std::unexpected(std::move(absolute_output.error()));

  platform::Invocation command;
  command.program = documents->dir / "bin/pandoc-convert";
  command.args = {"comic.md", absolute_output->native()};
  command.working_dir = scratch;
  if (auto ran = run_wrapper_tool(std::move(command), cancel, WrapperTool::BuildEpub); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  sink(ArchiveEvent{ArchiveEvent::Progress{1.0f}});
  return {};
}

ComicResult repack_comic(const fs::path& input, const fs::path& output, const fs::path& scratch,
                         const common::ConvertOptions& options, const fs::path& origin,
                         const scheduler::CancelFlag& cancel, const ArchiveSink& sink) {
  const fs::path unpacked = scratch / "in";
  {
    const ScaledArchiveSink extracting{sink, 0.0f, 0.5f};
    auto files =
        extract_archive(input, unpacked, options, origin, cancel, as_archive_sink(extracting));
    if (!files) return std::unexpected(std::move(files.error()));
    if (files->empty()) {
      return std::unexpected("the comic archive is empty \u2014 there is nothing to repack");
    }
  }

  std::vector<fs::path> entries;
  if (auto listed = list_folder(unpacked, {.order = FolderListing::Order::Natural}, entries);
      !listed) {
    return std::unexpected(std::move(listed.error()));
  }

  const ScaledArchiveSink archiving{sink, 0.5f, 1.0f};
  return zip_comic_pages(entries, output, scratch, origin, cancel, archiving);
}

}  // namespace vantorix::orchestrator
