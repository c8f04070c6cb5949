#pragma once
// The media stage's small shared operations: event lines read back as JSON values, and the
// engine's cache folder.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vl {

// JSON values of the non-blank lines that parse and are neither null nor false.
std::vector<JsonValue> parse_json_lines(const std::vector<std::string_view>& lines);
std::string default_cache_dir();

}  // namespace vl
