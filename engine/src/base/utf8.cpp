/*
 * Decodes, checks, trims and repairs UTF-8 text. decode_utf8 is the strict decoder that validation
 * and trimming step through, with a length of 0 as the stop signal. utf8_lossy scans the bytes
 * itself, because after an error it has to know how many bytes the broken sequence covers, which a
 * plain 0 does not tell.
 */
#include "base/utf8.h"

#include <cstdint>

#include "base/jsnum.h"

namespace vl {

// cp may already hold a partial value when 0 is returned, so callers must look at the length
// first.
size_t decode_utf8(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t len = 0;
  // The smallest value that needs this length; anything lower is an overlong form. C0 80 decodes
  // to 0, below 0x80, and is refused.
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

namespace {

// Length of the last UTF-8 sequence of text when it is valid, else 0.
size_t decode_last_utf8(std::string_view text, char32_t& cp) {
  for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    // Steps back over continuation bytes to the nearest lead byte, four bytes at most.
    if ((static_cast<uint8_t>(tail[0]) & 0xC0) == 0x80) continue;
    // The sequence must fill the tail exactly: "A" followed by a stray 0x80 decodes with length 1
    // in a tail of 2, so the result is 0.
    return decode_utf8(tail, cp) == len ? len : 0;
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
    size_t n = decode_utf8(text, cp);
    // A length of 0 covers empty text as well as invalid bytes, so the loop always ends.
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
    size_t n = decode_utf8(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Maximal subparts of ill-formed sequences each become one replacement character.
    size_t need = 0;
    // The range allowed for the first continuation byte. Narrowing it after E0 and F0 shuts out
    // overlong forms, after ED surrogates, and after F4 values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes and the bytes C0, C1 and F5 to FF cannot start a sequence, so
      // each is replaced alone.
      out += replacement;
      ++i;
      continue;
    }
    size_t k = i + 1;
    bool good = true;
    for (size_t m = 0; m < need; ++m, ++k) {
      if (k >= bytes.size()) {
        good = false;
        break;
      }
      unsigned char b = static_cast<unsigned char>(bytes[k]);
      unsigned char l = m == 0 ? lo : 0x80, h = m == 0 ? hi : 0xBF;
      if (b < l || b > h) {
        good = false;
        break;
      }
    }
    if (good) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += replacement;
      // k stands on the byte that did not fit, which is read again as a possible start: E2 82 41
      // gives one replacement character and then "A".
      i = k > i + 1 ? k : i + 1;
    }
  }
  return out;
}

}  // namespace vl
