/*
 * Wraps ICU for UTF-8 strings: normalising, changing case, coding single code points, and cutting
 * text without splitting a character. The normalising and case functions first replace invalid
 * bytes through utf8_lossy, then convert to ICU's UTF-16 string and back. cut_utf8 works on the
 * bytes directly and relies on its input being valid already.
 */
#include "core/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vl {

// U8_NEXT does not check the start, so i must be below text.size(). An invalid sequence makes c
// negative but still moves the index on, so a decoding loop comes to an end.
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
  // Set for values without a UTF-8 form, such as surrogates or anything above 10FFFF; the three
  // bytes of U+FFFD are added instead.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

std::string lowercase_of(icu::UnicodeString& text, bool nfc_first) {
  if (nfc_first) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU cannot supply or apply the normaliser, the text is lowercased as it stands.
    if (U_SUCCESS(status)) {
      icu::UnicodeString normal = nfc->normalize(text, status);
      if (U_SUCCESS(status)) text = normal;
    }
  }
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString unicode_of(std::string_view bytes) {
  std::string valid = utf8_lossy(bytes);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

}  // namespace

std::string nfc_text(std::string_view bytes) {
  std::string valid = utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return valid;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::string nfc_lowercase(std::string_view bytes) {
  icu::UnicodeString text = unicode_of(bytes);
  return lowercase_of(text, true);
}

std::string full_lowercase(std::string_view bytes) {
  icu::UnicodeString text = unicode_of(bytes);
  return lowercase_of(text, false);
}

std::string full_uppercase(std::string_view bytes) {
  icu::UnicodeString text = unicode_of(bytes);
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out, in range because the text is longer than max_bytes.
  // Cutting "aé" (3 bytes) at 2 finds a continuation byte there, steps back to 1 and returns "a".
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string short_quote(std::string_view bytes, size_t max_chars) {
  // Cut before the lossy pass so a huge text is never copied whole: a character takes at most
  // four bytes, and every invalid byte becomes one character.
  const bool long_input = bytes.size() > max_chars * 4;
  std::string text = utf8_lossy(long_input ? bytes.substr(0, max_chars * 4) : bytes);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i) + "\u2026";
    ++chars;
  }
  // An input cut beforehand may hold just max_chars four-byte characters, so the loop never
  // overruns and the cut must be marked here.
  return long_input ? text + "\u2026" : text;
}

}  // namespace vl
