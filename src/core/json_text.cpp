/*
 * Writes JSON values as text and parses text with bounded nesting. The compact and indented
 * writers share one recursive walk, in which a negative indent means compact; it lays out objects
 * and arrays itself, sends floating-point numbers through json_number_text and leaves the other
 * scalars to the library. Parsing checks the nesting of the raw text first and reports failure as
 * a discarded value.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace vl {

namespace {

template <class Json>
std::optional<std::string> value_nesting_error(const Json& root) {
  // Depth first with an explicit stack: the walk itself must not recurse.
  std::vector<std::pair<const Json*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    // The root has depth 0 and counts as one level, so exactly kMaxJsonNesting nested containers
    // pass and one more fails. Scalars add no level.
    if (depth + 1 > kMaxJsonNesting) return json_too_deep_text();
    for (const auto& item : *value) pending.emplace_back(&item, depth + 1);
  }
  return std::nullopt;
}

// Compact when indent is negative; otherwise a line feed before each member and element,
// `indent` spaces per level and ": " between a name and its value.
template <class Json>
void append_json(std::string& out, const Json& value, int indent, int level) {
  using T = nlohmann::json::value_t;
  // Callers refuse deeper values with json_nesting_error first; this keeps the walk bounded.
  if (value.is_structured() && static_cast<size_t>(level) >= kMaxJsonNesting) {
    out += "null";
    return;
  }
  auto newline = [&](int depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
  };
  switch (value.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        // The library quotes and escapes the name; bytes that are not UTF-8 are replaced, where
        // its default would throw.
        out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += indent < 0 ? ":" : ": ";
        append_json(out, item, indent, level + 1);
      }
      // An empty object stays "{}" on one line, even when indented.
      if (!first) newline(level);
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        append_json(out, item, indent, level + 1);
      }
      if (!first) newline(level);
      out += ']';
      return;
    }
    case T::number_float:
      out += json_number_text(value.template get<double>());
      return;
    default:
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::optional<std::string> json_nesting_error(const nlohmann::json& value) { return value_nesting_error(value); }

std::optional<std::string> json_nesting_error(const nlohmann::ordered_json& value) {
  return value_nesting_error(value);
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  // Refused before parsing, so a deeply nested text never becomes a value.
  if (json_nesting_error(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

std::string json_number_text(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits and decimal exponent, then laid out as plain decimal for
  // moderate magnitudes and as d.ddde±x otherwise.
  char buf[64];
  // The shortest form has at most 17 digits plus sign, point and exponent, so 64 characters
  // suffice and the error code needs no test.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  // 1234.5 arrives as 1.2345e+03: digits 12345, length 5, exponent 3, hence k = -1 and kk = 4, and
  // the point goes after the fourth digit.
  int k = exponent - (length - 1);  // value = digits × 10^k
  int kk = length + k;              // position of the decimal point
  std::string out;
  // Whole numbers get ".0" so they still read as floating point. 1e15 has kk = 16 and is written
  // out; 1e16 has kk = 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk = -4 and stays plain with four zeros after the point; 0.000001 has kk = -5
    // and becomes "1e-6".
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string compact_json(const nlohmann::json& value) {
  std::string out;
  append_json(out, value, -1, 0);
  return out;
}

std::string pretty_json(const nlohmann::json& value) {
  std::string out;
  append_json(out, value, 2, 0);
  return out;
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_json(out, value, 2, 0);
  return out;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  // On a value that is not an object, find returns end(), so the answer is "" there as well.
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vl
