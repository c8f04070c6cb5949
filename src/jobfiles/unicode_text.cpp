/*
 * Decodes, checks, trims and lowercases UTF-8 with ICU. Decoding one code point is the base step:
 * the lossy copy and the trimming advance through it, and an ill-formed sequence comes out of it
 * as U+FFFD. Lowercasing first makes the bytes valid through the lossy copy, then normalises, then
 * maps case.
 */
#include "jobfiles/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vl {

// Needs `i` below the text's size; U8_NEXT then consumes at least one byte, so loops built on this
// move forward.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t pos = static_cast<int32_t>(i);
  int32_t length = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_NEXT(s, pos, length, c);
  i = static_cast<size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  // Set for values UTF-8 cannot carry, such as the surrogate U+D800 or one above U+10FFFF; the
  // bytes of U+FFFD go in instead.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t pos = 0;
  int32_t length = static_cast<int32_t>(bytes.size());
  while (pos < length) {
    UChar32 c;
    U8_NEXT(s, pos, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_unicode_space(next_code_point(text, next))) break;
    start = next;
  }
  // `end` moves only past non-space, so inner spaces stay: for "  a b " start is 2, end goes to 3
  // and then 5, and the view is "a b".
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    bool space = is_unicode_space(next_code_point(text, i));
    if (!space) end = i;
  }
  return text.substr(start, end - start);
}

std::string nfc_lowercase(std::string_view bytes) {
  std::string valid = utf8_lossy(bytes);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // When ICU cannot supply or apply the normaliser, the text is still lowercased, just not
  // normalised.
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = normal;
  }
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace vl
