#pragma once
// JSON text as job files hold it: compact, object keys in ascending byte order, numbers in
// their shortest round-trip form ("25.0", "1e-7", "0.001").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_nesting.h"

namespace vl {

// One sentence when a value nests arrays and objects deeper than kMaxJsonNesting (the text
// forms are in platform/json_nesting.h); none otherwise.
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
// The object's member `key` when it is a string; "" when it is missing or not a string.
std::string text_member(const nlohmann::json& object, const char* key);

}  // namespace vl
