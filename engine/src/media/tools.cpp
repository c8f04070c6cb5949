/*
 * Reads text lines back as JSON values, dropping those that carry no event, and joins the cache
 * folder's path under the private temp directory.
 */
#include "media/tools.h"

#include "base/jsnum.h"
#include "base/privtmp.h"
#include "base/text.h"

namespace vl {


std::vector<JsonValue> parse_json_lines(const std::vector<std::string_view>& lines) {
  std::vector<JsonValue> out;
  for (auto line : lines) {
    if (trim_js_space(line).empty()) continue;
    auto parsed = parse_json(line);
    // A malformed line is skipped without an error, so result positions need not match line
    // positions.
    if (!parsed.ok()) continue;
    const JsonValue& v = parsed.value();
    if (v.is_null() || (v.is_bool() && !v.boolean)) continue;
    out.push_back(std::move(parsed.value()));
  }
  return out;
}

std::string default_cache_dir() {
  // The cache folder name (22 characters), stored scrambled.
  static const std::string name = unscramble_literal(
      "\x2c\x3f\x36\x36\x35\x28\x3b\x34\x77\x3b\x34\x3b\x36\x23\x29\x33\x29\x77\x39\x3b\x39\x32");
  return join_path({private_temp_dir(), name});
}

}  // namespace vl
