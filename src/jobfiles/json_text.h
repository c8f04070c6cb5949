#pragma once
// JSON text as job files hold it: compact, object keys in ascending byte order, numbers in
// their shortest round-trip form ("25.0", "1e-7", "0.001").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl {

// The deepest nesting of arrays and objects that the app reads or writes. Job files, page calls
// and panel bodies nest a few levels; anything deeper is refused before it is parsed or written,
// so no reader, copy or writer walks it by recursion.
inline constexpr size_t kMaxJsonNesting = 256;

// One sentence when JSON text (strings skipped) or a value nests arrays and objects deeper than
// kMaxJsonNesting; none otherwise. Text that is not JSON passes here and fails in its parser.
std::optional<std::string> json_nesting_error(std::string_view text);
inline std::optional<std::string> json_nesting_error(const std::string& text) {
  return json_nesting_error(std::string_view(text));
}
inline std::optional<std::string> json_nesting_error(const char* text) {
  return json_nesting_error(std::string_view(text));
}
std::optional<std::string> json_nesting_error(const nlohmann::json& value);
std::optional<std::string> json_nesting_error(const nlohmann::ordered_json& value);

// The text parsed, or a discarded value when it is not JSON or nests too deep (the form of
// `json::parse(text, nullptr, false)` for readers of files and tool output).
nlohmann::json parse_json_or_discarded(std::string_view text);

std::string compact_json(const nlohmann::json& value);
// The same, indented: two spaces per level, a line feed before each member, ": " after names
// (the keys of an ordered value keep their order); no line feed at the end.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);
// A finite double as JSON number text; "null" for NaN and infinities.
std::string json_number_text(double value);

}  // namespace vl
