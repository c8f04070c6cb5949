#pragma once
// UTF-8 text helpers: Unicode white space, validity checks and the repair of invalid bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vl {

// Unicode White_Space (tabs, line ends, U+0085, U+00A0 and the other spaces).
bool is_unicode_space(char32_t c);
// Unicode White_Space removed from both ends (UTF-8; invalid bytes are kept).
std::string_view trim_unicode_space(std::string_view text);
// Decodes the UTF-8 sequence at the start of text into cp and returns its length; 0 when the
// text is empty or starts with an invalid sequence (a stray or missing continuation byte, an
// overlong form, a surrogate or a value past U+10FFFF).
size_t decode_utf8(std::string_view text, char32_t& cp);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD (each maximal subpart
// of an ill-formed sequence becomes one).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vl
