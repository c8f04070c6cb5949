#pragma once
// Unicode text helpers for paths and user text: code points, NFC and lowercase. (Lossy UTF-8,
// validity and white space come from the engine's text helpers.)
#include <string>
#include <string_view>

#include "base/utf8.h"   // is_valid_utf8, is_unicode_space, trim_unicode_space

namespace vl {

// Normalisation form C; invalid UTF-8 becomes U+FFFD first.
std::string nfc_text(std::string_view bytes);
// Normalisation form C, then the full Unicode lowercase mapping (root locale); invalid UTF-8
// becomes U+FFFD first.
std::string nfc_lowercase(std::string_view bytes);
// The full Unicode lowercase mapping (root locale; one letter may become several); invalid
// UTF-8 becomes U+FFFD first.
std::string full_lowercase(std::string_view bytes);
// The full Unicode uppercase mapping (root locale; ß becomes SS); invalid UTF-8 becomes U+FFFD.
std::string full_uppercase(std::string_view bytes);
// At most `max_bytes` bytes of UTF-8 text, cut on a character boundary.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// What an error message may quote of outside text: lossy UTF-8, at most `max_chars` characters
// (a longer text is cut and ends in "…").
std::string short_quote(std::string_view bytes, size_t max_chars = 40);

// Decodes the UTF-8 code point at `i` (advancing it); U+FFFD for an invalid sequence.
char32_t next_code_point(std::string_view text, size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace vl
