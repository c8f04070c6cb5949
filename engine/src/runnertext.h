#pragma once
// Text helpers of the engine's command line and entry.
#include <string_view>

namespace vl {

// Unicode White_Space (tabs, line ends, U+0085, U+00A0 and the other spaces).
bool is_unicode_space(char32_t c);
// Unicode White_Space removed from both ends (UTF-8; invalid bytes are kept).
std::string_view trim_unicode_space(std::string_view text);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vl
