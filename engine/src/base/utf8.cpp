#include "base/utf8.h"

#include <cstdint>

#include "base/jsnum.h"

namespace vl {

namespace {

// Decodes one UTF-8 sequence at the start of text; returns its length (0 when invalid).
size_t decode_utf8_utf8(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    cp = c0 & 0x1F;
    min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    cp = c0 & 0x0F;
    min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    cp = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the last UTF-8 sequence of text when it is valid, else 0.
size_t decode_last_utf8(std::string_view text, char32_t& cp) {
  for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    if ((static_cast<uint8_t>(tail[0]) & 0xC0) == 0x80) continue;
    return decode_utf8_utf8(tail, cp) == len ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp = 0;
  while (true) {
    size_t n = decode_utf8_utf8(text, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    text.remove_prefix(n);
  }
  while (true) {
    size_t n = decode_last_utf8(text, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp = 0;
  while (!bytes.empty()) {
    size_t n = decode_utf8_utf8(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace vl
