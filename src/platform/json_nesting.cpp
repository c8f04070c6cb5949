/*
 * Scans the text once with a depth counter and a string flag, without recursion or allocation
 * until it refuses.
 */
#include "platform/json_nesting.h"

#include <fmt/core.h>

namespace vl {

std::string json_too_deep_text() {
  return fmt::format("The JSON is nested more than {} levels deep.", kMaxJsonNesting);
}

std::optional<std::string> json_nesting_error(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Level 256 passes; the 257th opening bracket is refused.
      if (++depth > kMaxJsonNesting) return json_too_deep_text();
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace vl
