// UTF-16 text at the boundary with the shell; the library works in UTF-8 inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorix::shell {

// The units of a NUL-terminated UTF-16 text up to its NUL (empty for null).
std::u16string_view until_nul(const char16_t* text);

// UTF-16 as UTF-8, or none when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-8 as UTF-16, or none when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace vantorix::shell
