// Offline bundle indexes ("bundle.json") on hostile text. An index that reads must be
// written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pack-manager/pack_manager.h"

using namespace vantorix::pack_manager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = read_bundle_index(text);
  if (!index) {
    (void)fmt_pack_error(index.error());
    return 0;
  }
  auto written = write_bundle_index(*index);
  if (!written) std::abort();
  auto again = read_bundle_index(*written);
  if (!again || *again != *index) std::abort();
  (void)exclusion_notes(*index);
  if (included_differ(index->included, again->included) ||
      excluded_differ(index->excluded, again->excluded)) {
    std::abort();
  }
  return 0;
}
