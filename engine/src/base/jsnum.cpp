// Numbers as text with ECMAScript's rules: Number::toString, toFixed, Number() and parseFloat.
#include "base/jsnum.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace vl {
namespace {

// A small unsigned arbitrary-precision integer: just the operations the exact checks need.
class BigUint {
 public:
  // Splits the value into 32-bit limbs, lowest first. Zero gets no limbs at all, the form that
  // shl, decimal and operator== count on.
  explicit BigUint(uint64_t v = 0) {
    while (v) {
      limbs_.push_back(static_cast<uint32_t>(v));
      v >>= 32;
    }
  }

  void mul_small(uint32_t f) {
    uint64_t carry = 0;
    for (auto& l : limbs_) {
      // The largest limb times the largest factor plus a full carry still fits in 64 bits, so the
      // product cannot wrap.
      uint64_t p = uint64_t(l) * f + carry;
      l = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    if (carry) limbs_.push_back(static_cast<uint32_t>(carry));
  }
  // Multiplies by 10^9 as often as it fits, the largest power of ten below 2^32, then by what is
  // left: n = 20 takes two such steps and one by 100.
  void mul_pow10(unsigned n) {
    for (; n >= 9; n -= 9) mul_small(1000000000u);
    static const uint32_t small[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (n) mul_small(small[n]);
  }
  void add(const BigUint& o) {
    if (o.limbs_.size() > limbs_.size()) limbs_.resize(o.limbs_.size(), 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      // Limbs that the other number lacks count as 0; its extra limbs were made room for above.
      uint64_t s = uint64_t(limbs_[i]) + (i < o.limbs_.size() ? o.limbs_[i] : 0) + carry;
      limbs_[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    if (carry) limbs_.push_back(static_cast<uint32_t>(carry));
  }
  void shl(unsigned bits) {
    // Zero must stay without limbs; inserting low words here would leave zero limbs at the top.
    if (limbs_.empty()) return;
    unsigned words = bits / 32, rest = bits % 32;
    // With rest at 0 the carry would need a shift by 32, which is undefined for a 32-bit limb. The
    // whole words are inserted afterwards.
    if (rest) {
      uint32_t carry = 0;
      for (auto& l : limbs_) {
        uint32_t next = l >> (32 - rest);
        l = (l << rest) | carry;
        carry = next;
      }
      if (carry) limbs_.push_back(carry);
    }
    limbs_.insert(limbs_.begin(), words, 0u);
  }
  // Drops the low bits, so the result is rounded down; a caller that wants the nearest integer
  // adds half beforehand.
  void shr(unsigned bits) {
    unsigned words = bits / 32, rest = bits % 32;
    if (words >= limbs_.size()) {
      limbs_.clear();
      return;
    }
    limbs_.erase(limbs_.begin(), limbs_.begin() + words);
    if (rest) {
      for (size_t i = 0; i < limbs_.size(); ++i) {
        uint32_t hi = i + 1 < limbs_.size() ? limbs_[i + 1] : 0;
        limbs_[i] = (limbs_[i] >> rest) | (hi << (32 - rest));
      }
    }
    // The top limb may have become 0, and operator== compares limb lists, so the high zeros have
    // to go.
    trim();
  }
  static BigUint power_of_two(unsigned bits) {
    BigUint b(1);
    b.shl(bits);
    return b;
  }
  bool operator==(const BigUint& o) const { return limbs_ == o.limbs_; }

  // Decimal digits, "0" for zero.
  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::vector<uint32_t> work = limbs_;
    std::vector<uint32_t> chunks;  // base 10^9, least significant first
    while (!work.empty()) {
      uint64_t rem = 0;
      // Long division by 10^9 from the top limb down. The remainder is always below 10^9, so each
      // quotient fits back into 32 bits; the final remainder is the next nine decimal digits.
      for (size_t i = work.size(); i-- > 0;) {
        uint64_t cur = (rem << 32) | work[i];
        work[i] = static_cast<uint32_t>(cur / 1000000000u);
        rem = cur % 1000000000u;
      }
      chunks.push_back(static_cast<uint32_t>(rem));
      while (!work.empty() && work.back() == 0) work.pop_back();
    }
    std::string out = std::to_string(chunks.back());
    for (size_t i = chunks.size() - 1; i-- > 0;) {
      std::string part = std::to_string(chunks[i]);
      // Every chunk but the highest stands for nine digits, so its leading zeros are put back:
      // chunks 5 and 1 give 1000000005, not 15.
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;  // least significant first, no high zero limbs
};

// A finite positive double as m × 2^e with an integer significand m.
void decompose(double x, uint64_t& m, int& e) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  m = bits & ((uint64_t(1) << 52) - 1);
  // Zero exponent bits mean a subnormal: it has no implicit leading bit and its exponent is fixed.
  if (biased == 0) {
    e = -1074;
  } else {
    // Normal numbers get their implicit leading bit back. For 1.0 the biased exponent is 1023, so
    // m = 2^52 and e = -52.
    m |= uint64_t(1) << 52;
    e = biased - 1075;
  }
}

// Length of the longest prefix that is an unsigned decimal literal (0 when none).
size_t decimal_literal_length(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && is_ascii_digit(s[j])) ++j, ++digits;
    // A lone point is no literal, while ".5" and "5." both are, as one digit on either side is
    // enough.
    if (digits == 0) return 0;
    i = j;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // The exponent counts only when a digit follows: "1.5e+" matches just "1.5", and the cursor i
    // stays before the 'e'.
    if (j < s.size() && is_ascii_digit(s[j])) {
      while (j < s.size() && is_ascii_digit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

// Nearest double to an unsigned decimal literal (as matched above); ±infinity and 0 beyond the range.
double decimal_literal_value(std::string_view lit) {
  double v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v, std::chars_format::general);
  if (r.ec == std::errc()) return v;
  // Out of range: overflow or underflow, told apart by the decimal exponent of the first
  // significant digit.
  long long int_digits = 0, first_nonzero = -1, index = 0;
  size_t i = 0;
  bool in_fraction = false;
  for (; i < lit.size() && (is_ascii_digit(lit[i]) || lit[i] == '.'); ++i) {
    if (lit[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_digits;
    // Positions count digits only, not the point, so they can be set against int_digits below.
    if (first_nonzero < 0 && lit[i] != '0') first_nonzero = index;
    ++index;
  }
  if (first_nonzero < 0) return 0;
  long long exp = 0;
  if (i < lit.size()) {  // exponent part
    ++i;
    bool neg = false;
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Stops growing once past a billion, so a very long exponent cannot overflow; its sign is
      // what matters by then.
      if (exp < 1000000000LL) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // The exponent the number has in scientific form. "12e400" gives 2 - 0 - 1 + 400 = 401, so
  // infinity; "0.001e-400" gives 1 - 3 - 1 - 400 = -403, so 0.
  long long sci = int_digits - first_nonzero - 1 + exp;
  return sci >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Replaces shortest digits that sit on an exact decimal tie by the even neighbour.
void apply_even_tie(double x, std::string& digits, int& n) {
  const int k = static_cast<int>(digits.size());
  uint64_t m;
  int e;
  decompose(x, m, e);
  // x × 10^(k−n) = N / D exactly.
  BigUint num(m), den(1);
  // The digits S stand for S × 10^(n-k). Negative powers go to the denominator instead of the
  // numerator, which keeps both sides whole numbers and the comparison exact.
  int d = k - n;
  if (d >= 0) num.mul_pow10(static_cast<unsigned>(d));
  else den.mul_pow10(static_cast<unsigned>(-d));
  if (e >= 0) num.shl(static_cast<unsigned>(e));
  else den.shl(static_cast<unsigned>(-e));
  num.shl(1);  // compare 2N with (2S ± 1) D

  uint64_t s = std::stoull(digits);
  uint64_t chosen = s;
  // Side -1 asks whether x lies exactly half a unit below S, side 1 half a unit above. If S is 13
  // and the exact value 12.5, then 2N = 25D matches side -1, and the even 12 is taken.
  for (int side : {-1, 1}) {
    BigUint prod = den;
    // prod = den × (2s ± 1); 2s+1 < 2^58, so multiply by two 29-bit halves.
    uint64_t f = 2 * s + side;
    BigUint hi = den;
    hi.mul_small(static_cast<uint32_t>(f >> 29));
    hi.shl(29);
    // The factor is odd, so its low half is never 0 and prod keeps no high zero limb that would
    // upset the comparison with num.
    prod.mul_small(static_cast<uint32_t>(f & ((1u << 29) - 1)));
    prod.add(hi);
    if (prod == num) {
      uint64_t other = side < 0 ? s - 1 : s + 1;
      chosen = (s % 2 == 0) ? s : other;
      break;
    }
  }
  if (chosen == s || chosen == 0) return;
  std::string next = std::to_string(chosen);
  // A neighbour with one more digit moves the decimal point along: 99 to 100 raises n by one.
  // Trailing zeros dropped afterwards do not change n, which counts from the left.
  int next_n = n + static_cast<int>(next.size()) - k;
  while (next.size() > 1 && next.back() == '0') next.pop_back();
  // Keep the even digits only when they still read back as x.
  std::string check = next + "e" + std::to_string(next_n - static_cast<int>(next.size()));
  double back = 0;
  auto r = std::from_chars(check.data(), check.data() + check.size(), back);
  if (r.ec != std::errc() || back != x) return;
  digits = next;
  n = next_n;
}

}  // namespace

std::string_view trim_js_space_start(std::string_view text) {
  while (!text.empty()) {
    char32_t cp;
    size_t len = decode_utf8(text, cp);
    // Stops at bytes that do not decode as well as at the first code point that is not white
    // space.
    if (len == 0 || !is_js_space(cp)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string format_js_number(double x) {
  if (std::isnan(x)) return "NaN";
  // Also catches -0, which is written without a sign.
  if (x == 0) return "0";
  if (x < 0) return "-" + format_js_number(-x);
  if (std::isinf(x)) return "Infinity";

  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
  // The value is 0.DIGITS × 10^n: 123.45 prints as 1.2345e+02, giving the digits 12345 and n = 3.
  // The tie step may still change both, so k is taken only after it.
  int n = exp10 + 1;
  apply_even_tie(x, digits, n);

  const int k = static_cast<int>(digits.size());
  std::string out;
  // n = 21 is the last value written out in full: 1e20 gets its 20 zeros, while 1e21 has n = 22
  // and becomes "1e+21".
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // Reached by large and very small numbers: 0.000001 has n = -5 and is still written plainly,
    // 1e-7 has n = -6 and comes here.
    int e = n - 1;
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += e >= 0 ? "e+" : "e-";
    out += std::to_string(e >= 0 ? e : -e);
  }
  return out;
}

std::string format_js_fixed(double x, unsigned f) {
  if (std::isnan(x) || std::isinf(x) || std::fabs(x) >= 1e21) return format_js_number(x);
  // Taken from x before rounding, so -0.001 with two digits gives "-0.00", while -0 is not below 0
  // and gets no sign.
  bool negative = x < 0;
  double a = std::fabs(x);
  BigUint n(0);
  if (a != 0) {
    uint64_t m;
    int e;
    decompose(a, m, e);
    n = BigUint(m);
    // From here n is |x| × 10^f rounded to an integer, worked out on the exact binary value. 1.005
    // is stored slightly below its text, so two digits give "1.00".
    n.mul_pow10(f);
    if (e >= 0) {
      n.shl(static_cast<unsigned>(e));
    } else {
      // Nearest integer, halves upwards: (n + 2^(−e−1)) >> −e.
      n.add(BigUint::power_of_two(static_cast<unsigned>(-e - 1)));
      n.shr(static_cast<unsigned>(-e));
    }
  }
  std::string digits = n.decimal();
  if (f > 0) {
    // Leaves at least one digit before the point: 0.05 with f = 2 yields "5", padded to "005" and
    // then "0.05".
    if (digits.size() < f + 1) digits.insert(0, f + 1 - digits.size(), '0');
    digits.insert(digits.size() - f, ".");
  }
  return negative ? "-" + digits : digits;
}

double parse_js_number(std::string_view text) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  text = trim_js_space(text);
  if (text.empty()) return 0;
  // Looked at before any sign is removed, so "-0x10" goes on to the decimal path and ends as NaN
  // there, as does a bare "0x".
  if (text.size() > 2 && text[0] == '0') {
    unsigned base = 0;
    switch (text[1]) {
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      case 'x': case 'X': base = 16; break;
      default: break;
    }
    if (base) {
      unsigned __int128 exact = 0;
      const unsigned __int128 top = ~static_cast<unsigned __int128>(0);
      bool overflow = false;
      double stepwise = 0;
      for (char c : text.substr(2)) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return nan;
        if (digit >= base) return nan;
        // Kept alongside the exact integer as the result for literals that outgrow 128 bits.
        // Shorter ones are rounded just once, in the final cast.
        stepwise = stepwise * base + digit;
        if (!overflow) {
          // Tests before multiplying whether exact × base + digit would still fit.
          if (exact > (top - digit) / base) overflow = true;
          else exact = exact * base + digit;
        }
      }
      return overflow ? stepwise : static_cast<double>(exact);
    }
  }
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v;
  if (text == "Infinity") {
    v = std::numeric_limits<double>::infinity();
  } else {
    size_t len = decimal_literal_length(text);
    // The literal must cover all the remaining text: "12px" is NaN here, though parse_decimal
    // reads 12 from it.
    if (len == 0 || len != text.size()) return nan;
    v = decimal_literal_value(text);
  }
  return negative ? -v : v;
}

double parse_decimal(std::string_view text) {
  text = trim_js_space_start(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v;
  // Only the start has to match, so text after the word is ignored, as it is after a number.
  if (text.size() >= 8 && text.substr(0, 8) == "Infinity") {
    v = std::numeric_limits<double>::infinity();
  } else {
    size_t len = decimal_literal_length(text);
    if (len == 0) return std::numeric_limits<double>::quiet_NaN();
    v = decimal_literal_value(text.substr(0, len));
  }
  return negative ? -v : v;
}

// Goes through text, so the exact binary value decides the rounding: 1.005 to two digits gives 1.
// NaN, the infinities and values from 1e21 up come back unchanged.
double round_fixed(unsigned digits, double x) { return parse_js_number(format_js_fixed(x, digits)); }

bool is_js_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000: case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_js_space(std::string_view text) {
  text = trim_js_space_start(text);
  while (!text.empty()) {
    // Start of the last code point: at most three continuation bytes back.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
      --start;
    char32_t cp;
    size_t len = decode_utf8(text.substr(start), cp);
    // A last character that does not decode, or that ends before the text does because of stray
    // continuation bytes, stops the trimming.
    if (len == 0 || start + len != text.size() || !is_js_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace vl
