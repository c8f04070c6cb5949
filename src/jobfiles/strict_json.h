#pragma once
// Reading records that other processes and machines wrote: one JSON value, nothing after it,
// and no object with a key given twice.
#include <string>
#include <string_view>
#include <variant>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "result.h"

namespace vl {

// The error names the problem (and for syntax errors its line and column).
Result<nlohmann::json> parse_strict_json(std::string_view text);

// The same, requiring the value to be an object ("expected a JSON object").
Result<nlohmann::json> parse_strict_object(std::string_view text);

// Field readers for records parsed above: "missing field `{}`" / "invalid type for `{}`".
Result<std::string> required_text(const nlohmann::json& object, const char* key);
Result<uint64_t> required_unsigned(const nlohmann::json& object, const char* key);
// An unsigned value of at most 32 bits (a process id).
Result<uint32_t> required_u32(const nlohmann::json& object, const char* key);

// A required field and where its value goes: a string, an unsigned number, or an unsigned number
// of at most 32 bits.
struct RequiredField {
  const char* key;
  std::variant<std::string*, uint64_t*, uint32_t*> out;
};
// Reads every field in order; the first missing or mistyped one gives the error.
Status read_required_fields(const nlohmann::json& object, std::initializer_list<RequiredField> fields);

}  // namespace vl
