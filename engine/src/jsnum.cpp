// Placeholder bodies; the exact ECMAScript conversions replace these.
#include "jsnum.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace vl {

std::string format_js_number(double x) { return std::to_string(x); }
std::string format_js_fixed(double x, unsigned) { return std::to_string(x); }
double parse_js_number(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }
double parse_decimal(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }
double round_fixed(unsigned, double x) { return x; }
bool is_js_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The result points into the caller's text, which must outlive it; text of nothing but spaces
// gives an empty view. Going through unsigned char keeps bytes above 127 from turning into huge
// code points where char is signed.
std::string_view trim_js_space(std::string_view text) {
  while (!text.empty() && is_js_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_js_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace vl
