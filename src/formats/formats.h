// The format catalogue's vocabulary: format ids, families, the extension table and
// recognition of a file's format from its first bytes or its name.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/base.h"

namespace vantorix::formats {

// A format id is the lower-case canonical extension without the dot ("jpg", "tiff").
// Ids are compared byte for byte.

enum class FormatFamily : std::uint8_t { Image, Document, Media, Ebook, Vector, Archive, Other };

enum class DetectMethod : std::uint8_t {
  Magic,      // recognised by content
  Extension,  // recognised by the file name's extension
};

// "Image" ... "Other"; "Magic", "Extension".
std::string_view display_text(FormatFamily family);
std::string_view display_text(DetectMethod method);

// A recognised file. All texts are constants that live for the whole run.
struct Detection {
  std::string_view format;
  std::string_view mime;
  FormatFamily family = FormatFamily::Other;
  DetectMethod method = DetectMethod::Magic;

  bool operator==(const Detection&) const = default;
};

// One row of the extension table: an extension as it may appear (lower case, no dot)
// and the format it stands for.
struct FormatRow {
  std::string_view alias;
  std::string_view format;
  std::string_view mime;
  FormatFamily family = FormatFamily::Other;

  bool operator==(const FormatRow&) const = default;
};

inline constexpr std::size_t FORMAT_TABLE_SIZE = 176;

// The extension table in its fixed order; the first row of a format id gives its MIME
// type and family.
extern const std::array<FormatRow, FORMAT_TABLE_SIZE> FORMAT_TABLE;

// Skips leading dots, lower-cases ASCII letters and returns the first row whose alias
// equals the result. Empty input finds nothing.
std::optional<FormatRow> format_for_extension(std::string_view extension);

// Recognises `first_bytes` (at most the first 4,096 bytes of a file) by content, with
// `extension` (without the dot, any case) as refinement and fallback.
std::optional<Detection> detect_bytes(std::string_view first_bytes,
                                      std::optional<std::string_view> extension);

// Reads at most the first 4,096 bytes of `path` and calls `detect_bytes` with them and the
// file name's extension. Never blocks on FIFOs or devices: whatever is not a regular file
// is reported as an I/O error. A file nothing recognises gives an empty optional.
base::IoResult<std::optional<Detection>> detect_file(const std::filesystem::path& path);

// How many bytes detection reads at most.
inline constexpr std::size_t DETECT_READ_LIMIT = 4096;

}  // namespace vantorix::formats
