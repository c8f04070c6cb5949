#pragma once
// Unicode text helpers for paths and user text: lossy UTF-8, white space, NFC and lowercase.
#include <string>
#include <string_view>

namespace vl {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space (blanks, tabs, line ends, U+00A0 and the other spaces).
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends (valid UTF-8 expected).
std::string_view trim_unicode_space(std::string_view text);
// Normalisation form C, then the full Unicode lowercase mapping (root locale); invalid UTF-8
// becomes U+FFFD first.
std::string nfc_lowercase(std::string_view bytes);

// Decodes the UTF-8 code point at `i` (advancing it); U+FFFD for an invalid sequence.
char32_t next_code_point(std::string_view text, size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace vl
