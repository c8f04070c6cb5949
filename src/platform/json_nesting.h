#pragma once
// The deepest nesting of JSON the app reads or writes, checked on text before any parser sees it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

// Job files, page calls and panel bodies nest a few levels; anything deeper is refused before it
// is parsed or written, so no reader, copy or writer walks it by recursion.
inline constexpr size_t kMaxJsonNesting = 256;

// "The JSON is nested more than 256 levels deep."
std::string json_too_deep_text();

// One sentence when JSON text (strings skipped) nests arrays and objects deeper than
// kMaxJsonNesting; none otherwise. Text that is not JSON passes here and fails in its parser.
std::optional<std::string> json_nesting_error(std::string_view text);
inline std::optional<std::string> json_nesting_error(const std::string& text) {
  return json_nesting_error(std::string_view(text));
}
inline std::optional<std::string> json_nesting_error(const char* text) {
  return json_nesting_error(std::string_view(text));
}

}  // namespace vl
