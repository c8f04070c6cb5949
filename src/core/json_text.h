#pragma once
// JSON text as job files hold it: compact, object keys in ascending byte order, numbers in
// their shortest round-trip form ("25.0", "1e-7", "0.001").
#include <string>

#include <nlohmann/json.hpp>

namespace vl {

std::string compact_json(const nlohmann::json& value);
// The same, indented: two spaces per level, a line feed before each member, ": " after names
// (the keys of an ordered value keep their order); no line feed at the end.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);
// A finite double as JSON number text; "null" for NaN and infinities.
std::string json_number_text(double value);

}  // namespace vl
