#pragma once
// Numbers as text, exactly as an ECMAScript program writes and reads them.
#include <string>
#include <string_view>

namespace vl {

// Number::toString (radix 10), shortest round-trip digits with the even tie rule.
std::string format_js_number(double x);
// Number.prototype.toFixed(f), f from 0 to 100.
std::string format_js_fixed(double x, unsigned f);
// Number(text): NaN when the text is not a number.
double parse_js_number(std::string_view text);
// parseFloat(text): NaN when no number starts the text.
double parse_decimal(std::string_view text);
// Number(x.toFixed(digits)).
double round_fixed(unsigned digits, double x);
// True for the ECMAScript white space and line terminator code points.
bool is_js_space(char32_t c);
// The text with ECMAScript white space trimmed from both ends.
std::string_view trim_js_space(std::string_view text);
// The text with leading ECMAScript white space removed.
std::string_view trim_js_space_start(std::string_view text);

}  // namespace vl
