// The engine's strict JSON reader and compact JSON.stringify-style writer.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/jsnum.h"
#include "base/text.h"
#include "base/writer.h"

namespace vl {

// Scans in order, so the first of several equal keys wins. The pointer leads into members and is
// no longer valid once that vector reallocates, as add can make it do.
const JsonValue* JsonValue::get(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}
JsonValue* JsonValue::get(std::string_view key) {
  // Reuses the const lookup; casting const away is sound because this object is not const here.
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->get(key));
}
// Appends without looking for the key: a duplicate is stored, but get still finds the earlier
// member.
void JsonValue::add(std::string key, JsonValue value) { members.push_back({std::move(key), std::move(value)}); }

namespace {

// Bounds the recursion of parse_value, so deeply nested input ends in an error instead of
// exhausting the stack. The outermost value has depth 0.
constexpr int kMaxDepth = 512;

// The message is a plain pointer and is not owned; the parser passes string literals. The offset
// counts bytes.
struct ParseFailure {
  const char* message;
  size_t offset;
};

// Length of a valid UTF-8 sequence at s[i] (strict: no overlong forms, no surrogates), 0 when invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len;
  char32_t cp;
  if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
  else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
  else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
  else return 0;
  // The sequence is cut off by the end of the view, so its later bytes must not be read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // The smallest code point that needs each length; anything below it is an overlong form. The
  // bytes C0 80 decode to 0, below 0x80, and are refused.
  static const char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Encodes without checking, so callers must pass a valid code point: parse_string has sorted out
// surrogates by then. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive descent parser for one run over one text. All its methods share the cursor pos_;
// each parse method moves it past what it read, or records the failure and returns false, which
// callers pass straight up to run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JsonValue> run() {
    skip_space();
    JsonValue v;
    if (!parse_value(0, v)) return failure();
    skip_space();
    // One value is the whole document, so "1 2" fails at offset 2.
    if (pos_ < s_.size()) {
      fail("unexpected trailing content", pos_);
      return failure();
    }
    return v;
  }

 private:
  Error failure() const {
    return err("JSON: " + std::string(failure_.message) + " at " + std::to_string(failure_.offset));
  }
  // Returns false so that a parse method can record the error and leave in one statement.
  bool fail(const char* message, size_t offset) {
    failure_ = {message, offset};
    return false;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Has no bounds check: callers make sure first that the cursor is not at the end.
  char peek() const { return s_[pos_]; }
  // Only the four white space characters of JSON; the wider ECMAScript set of is_js_space is not
  // accepted between tokens.
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool parse_value(int depth, JsonValue& out) {
    // Every nested array item and object value comes through here with a depth one higher, so this
    // one test covers both kinds of nesting.
    if (depth > kMaxDepth) return fail("nesting too deep", pos_);
    if (at_end()) return fail("unexpected token", pos_);
    char c = peek();
    if (c == '"') {
      out.kind = JsonValue::Kind::Text;
      return parse_string(out.text);
    }
    if (c == '-' || is_ascii_digit(c)) return parse_number(out);
    if (c == '[') return parse_array(depth, out);
    if (c == '{') return parse_object(depth, out);
    if (c == 't') return parse_literal("true", out, JsonValue::of(true));
    if (c == 'f') return parse_literal("false", out, JsonValue::of(false));
    if (c == 'n') return parse_literal("null", out, JsonValue::null());
    return fail("unexpected token", pos_);
  }

  bool parse_literal(std::string_view word, JsonValue& out, JsonValue value) {
    // Near the end substr returns fewer characters, so a cut-off word simply fails to match. In
    // "truex" the word matches and the caller rejects the x.
    if (s_.substr(pos_, word.size()) != word) return fail("unexpected token", pos_);
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_array(int depth, JsonValue& out) {
    out = JsonValue::array();
    ++pos_;
    skip_space();
    // The empty array is settled here alone. After a comma the loop expects a value, so "[1,]"
    // fails on the bracket.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      JsonValue item;
      if (!parse_value(depth + 1, item)) return false;
      out.items.push_back(std::move(item));
      skip_space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'", pos_);
    }
  }

  // A repeated key keeps the earlier member's place and takes the new value.
  static void add_member(JsonValue& out, std::unordered_map<std::string, size_t>& index,
                         std::string key, JsonValue value) {
    // Below this many members a scan finds repeated keys and the index stays empty.
    constexpr size_t kScanLimit = 16;
    auto& members = out.members;
    if (members.size() < kScanLimit) {
      for (auto& m : members)
        if (m.key == key) {
          m.value = std::move(value);
          return;
        }
      members.push_back({std::move(key), std::move(value)});
      // The index is filled once, as the sixteenth member arrives; from then on it must hold every
      // key, because members are no longer scanned.
      if (members.size() == kScanLimit)
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
      return;
    }
    // The key is copied into the index, since the member takes the original below. The size before
    // the push is the new member's position.
    auto [at, added] = index.try_emplace(key, members.size());
    if (!added) {
      members[at->second].value = std::move(value);
      return;
    }
    members.push_back({std::move(key), std::move(value)});
  }

  bool parse_object(int depth, JsonValue& out) {
    out = JsonValue::object();
    ++pos_;
    skip_space();
    if (at_end()) return fail("expected key", pos_);
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    // Small objects look earlier keys up by scanning; larger ones through an index, so that a
    // long object costs time in proportion to its length.
    std::unordered_map<std::string, size_t> index;
    for (;;) {
      skip_space();
      // Also reached after a comma, so a trailing comma as in {"a":1,} is refused.
      if (at_end() || peek() != '"') return fail("expected key", pos_);
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return fail("expected ':'", pos_);
      ++pos_;
      skip_space();
      JsonValue value;
      if (!parse_value(depth + 1, value)) return false;
      add_member(out, index, std::move(key), std::move(value));
      skip_space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or '}'", pos_);
    }
  }

  // Walks the JSON number grammar only to find where the number ends; the conversion is left to
  // parse_js_number. A value too large for a double, such as 1e999, is no error and becomes
  // infinity.
  bool parse_number(JsonValue& out) {
    size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (at_end() || !is_ascii_digit(peek())) return fail("bad number", pos_);
    }
    // A leading 0 stands alone: in "01" the number ends after the 0, and the caller then rejects
    // the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_ascii_digit(peek())) return fail("bad fraction", pos_);
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_ascii_digit(peek())) return fail("bad exponent", pos_);
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
    }
    // The matched text is a valid ECMAScript numeric literal: read it the same way.
    out = JsonValue::of(parse_js_number(s_.substr(start, pos_ - start)));
    return true;
  }

  // Four hexadecimal digits after "\u"; the cursor stands on the first digit.
  bool read_code_unit(unsigned& unit) {
    // The cursor never passes the end, so this unsigned subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return fail("short \\u escape", pos_);
    unit = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hex_value(s_[pos_ + k]);
      if (h < 0) return fail("bad \\u", pos_);
      unit = unit * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return true;
  }

  // Alternates between copying a run of plain bytes and decoding one escape, until the closing
  // quote. Starts on the opening quote and appends to out, which callers pass in empty.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        // Bytes from 0x80 up stay in the run and are checked as UTF-8 before the run is copied.
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++pos_;
      }
      for (size_t i = run; i < pos_;) {
        // The view is cut at the end of the run, so a sequence cannot borrow the quote or
        // backslash that follows it.
        size_t len = utf8_sequence_length(s_.substr(0, pos_), i);
        if (len == 0) return fail("invalid UTF-8", pos_);
        i += len;
      }
      out.append(s_.substr(run, pos_ - run));
      if (at_end() || static_cast<unsigned char>(peek()) < 0x20)
        return fail("unterminated string or raw control character", pos_);
      if (peek() == '"') {
        ++pos_;
        return true;
      }
      // A backslash.
      ++pos_;
      if (at_end()) return fail("unterminated escape", pos_);
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned unit;
          if (!read_code_unit(unit)) return false;
          // A low surrogate may only come second, after a high one.
          if (unit >= 0xdc00 && unit <= 0xdfff) return fail("lone surrogate", pos_);
          if (unit >= 0xd800 && unit <= 0xdbff) {
            // A high surrogate needs its partner directly behind it, written as an escape too;
            // substr yields a shorter piece at the end of the text, which does not match.
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate", pos_);
            pos_ += 2;
            unsigned low;
            if (!read_code_unit(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return fail("lone surrogate", pos_);
            // Each half carries ten bits: D83D and DE00 give 0x3D × 0x400 + 0x200 + 0x10000 =
            // 0x1F600.
            append_utf8(static_cast<char32_t>((unit - 0xd800) * 0x400 + (low - 0xdc00) + 0x10000), out);
          } else {
            append_utf8(static_cast<char32_t>(unit), out);
          }
          break;
        }
        default:
          return fail("bad escape", pos_);
      }
    }
  }

  // A view only, so the text has to outlive the parser. The parsed strings are copies and do not
  // depend on it.
  std::string_view s_;
  size_t pos_ = 0;
  ParseFailure failure_{"unexpected token", 0};
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Parser(text).run(); }

// Appends to out and calls itself for nested values. Unlike the parser it has no depth limit of
// its own.
void write_json_value(const JsonValue& value, std::string& out) {
  switch (value.kind) {
    case JsonValue::Kind::Absent:
    // An absent value as the root or as an array item becomes null, which keeps the places of the
    // items after it.
    case JsonValue::Kind::Null:
      out += "null";
      break;
    case JsonValue::Kind::Bool:
      out += value.boolean ? "true" : "false";
      break;
    case JsonValue::Kind::Number:
      // JSON has no notation for NaN or the infinities, so they are written as null and do not
      // read back as numbers.
      out += std::isfinite(value.number) ? format_js_number(value.number) : "null";
      break;
    case JsonValue::Kind::Text:
      escape_json_text(value.text, out);
      break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.items) {
        if (!first) out += ',';
        first = false;
        write_json_value(item, out);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : value.members) {
        // Skipped before the comma is dealt with, so an absent member at any place leaves no stray
        // comma behind.
        if (m.value.is_absent()) continue;
        if (!first) out += ',';
        first = false;
        escape_json_text(m.key, out);
        out += ':';
        write_json_value(m.value, out);
      }
      out += '}';
      break;
    }
  }
}

std::string to_json_text(const JsonValue& value) {
  std::string s;
  write_json_value(value, s);
  return s;
}

void escape_json_text(std::string_view text, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Compared as unsigned: where char is signed, UTF-8 bytes would be negative and count as
    // control characters below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

JsonValue json_object_from_members(std::vector<JsonMember> members) { return JsonValue::object(std::move(members)); }

JsonValue json_object_from_members(JsonMember first, JsonMember second, JsonMember third) {
  // Filled by moves, because a braced initializer list would copy each member.
  std::vector<JsonMember> members;
  members.reserve(3);
  members.push_back(std::move(first));
  members.push_back(std::move(second));
  members.push_back(std::move(third));
  return JsonValue::object(std::move(members));
}

// Plain text rather than JSON: strings come without quotes or escapes, and NaN stays "NaN" where
// write_json_value puts null.
std::string json_value_text(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.boolean ? "true" : "false";
    case JsonValue::Kind::Number: return format_js_number(value.number);
    case JsonValue::Kind::Text: return value.text;
    // Absent values end here, and so do arrays and objects, whose content is not written.
    default: return "undefined";
  }
}

void emit_json_event(Writer& writer, std::string_view prefix, std::vector<JsonMember> members) {
  // The line is put together first and handed over in one write. Line breaks inside the values are
  // escaped, so the JSON part stays on a single line.
  std::string line(prefix);
  line += "@JSON ";
  write_json_value(json_object_from_members(std::move(members)), line);
  line += '\n';
  writer.write(line);
  // Flushed after each event rather than left waiting for later output.
  writer.flush();
}

}  // namespace vl
