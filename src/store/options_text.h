// The JSON text of ConvertOptions kept in the `options` column of the presets table. Other
// programs read the same column, so its form is fixed: all eight keys, in order, compact.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/store.h"

namespace vantorix::store {

std::string write_options_text(const ConvertOptions& options);

// Reads the object form (keys in any order, unknown keys ignored) or the array form (the
// eight fields in order, the last five optional). `timeout` is always absent.
std::expected<ConvertOptions, StoreError::Json> read_options_text(std::string_view text);

}  // namespace vantorix::store
