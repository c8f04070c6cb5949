/*
 * Walks the text one code point at a time into words, joins them, then strips dots and blanks and
 * limits the length.
 */
#include "core/file_names.h"

#include <cstring>
#include <vector>

#include "core/unicode_text.h"

namespace vl {

std::string sanitize_file_name(const std::string& text) {
  // Drop control characters and the nine reserved ones; white-space runs become one blank.
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    // Tab and line feed fall here too, so they join their neighbours instead of separating words:
    // "a\tb" gives "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(c)) != nullptr) continue;
    if (is_unicode_space(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    append_utf8(piece, c);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += pieces[i];
  }
  // Dots go before the trim because removing them can expose a blank: ".. Clip" becomes " Clip",
  // then "Clip".
  size_t dots = joined.find_first_not_of('.');
  joined.erase(0, dots == std::string::npos ? joined.size() : dots);
  std::string trimmed(trim_unicode_space(joined));
  std::string cut;
  size_t count = 0;
  for (size_t i = 0; i < trimmed.size() && count < 80; ++count) append_utf8(cut, next_code_point(trimmed, i));
  // The cut may end on a blank.
  std::string result(trim_unicode_space(cut));
  return result.empty() ? "Velloran" : result;
}

}  // namespace vl
