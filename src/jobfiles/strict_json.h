#pragma once
// Reading records that other processes and machines wrote: one JSON value, nothing after it,
// and no object with a key given twice.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace vl {

// The error names the problem (and for syntax errors its line and column).
Result<nlohmann::json> parse_strict_json(std::string_view text);

// Field readers for records parsed above: "missing field `{}`" / "invalid type for `{}`".
Result<std::string> required_text(const nlohmann::json& object, const char* key);
Result<uint64_t> required_unsigned(const nlohmann::json& object, const char* key);

}  // namespace vl
