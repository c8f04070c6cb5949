#pragma once
// Unicode text helpers for paths and user text: code points, NFC and lowercase. (Lossy UTF-8,
// validity and white space come from the engine's text helpers.)
#include <string>
#include <string_view>

#include "ffmpeg.h"       // utf8_lossy
#include "runnertext.h"   // is_valid_utf8, is_unicode_space, trim_unicode_space

namespace vl {

// Normalisation form C, then the full Unicode lowercase mapping (root locale); invalid UTF-8
// becomes U+FFFD first.
std::string nfc_lowercase(std::string_view bytes);

// Decodes the UTF-8 code point at `i` (advancing it); U+FFFD for an invalid sequence.
char32_t next_code_point(std::string_view text, size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace vl
