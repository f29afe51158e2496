// Content detection on hostile first bytes. The first input byte picks the file name's
// extension: a row of the extension table, up to 20 bytes of the input itself, or none.
// The rest are the file's first bytes.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "formats/formats.h"

using namespace vantorix::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<std::string_view> extension;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] < FORMAT_TABLE_SIZE) {
    extension = FORMAT_TABLE[data[0]].alias;
  } else if (data[0] < 240) {
    const std::size_t length = std::min<std::size_t>((data[0] - FORMAT_TABLE_SIZE) % 21, bytes.size());
    extension = bytes.substr(0, length);
    bytes.remove_prefix(length);
  }
  if (bytes.size() > DETECT_READ_LIMIT) bytes = bytes.substr(0, DETECT_READ_LIMIT);

  const auto found = detect_bytes(bytes, extension);
  if (found) {
    // What detection reports must be a format of the table, with that format's MIME type
    // and family ("ole", a container without a row of its own, aside), and the method must
    // say truthfully whether content decided.
    const auto row = std::find_if(FORMAT_TABLE.begin(), FORMAT_TABLE.end(),
                                  [&](const FormatRow& r) { return r.format == found->format; });
    if (found->format != "ole" &&
        (row == FORMAT_TABLE.end() || row->mime != found->mime || row->family != found->family)) {
      std::abort();
    }
    if (found->method == DetectMethod::Extension && !extension) std::abort();
  }
  // The same bytes always give the same answer.
  if (detect_bytes(bytes, extension) != found) std::abort();
  // The extension lookup on arbitrary text.
  (void)format_for_extension(bytes.substr(0, 16));
  return 0;
}
