/*
 * Splits XML text into tags, character data, comments and other constructs, one event per call,
 * and adds two helpers that decode references and unify line ends. next() hands out plain
 * character data itself and passes whatever starts with "<" to tag(), which finds the end of the
 * construct before it moves pos_. A broken construct goes through fail(), which latches the reader
 * so that no later call reads on. Names, contents and attribute values are views into the caller's
 * text, which must outlive the events.
 */
#include "timeline/xml_pull.h"

#include <cstdint>

#include "jobfiles/unicode_text.h"

namespace vl::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up count as name characters, so UTF-8 names pass without being decoded; the cast
// is needed because char may be signed.
bool name_start(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Length of the name at the front of `text` (0 when it does not start with one).
size_t name_length(std::string_view text) {
  if (text.empty() || !name_start(text[0])) return 0;
  size_t n = 1;
  while (n < text.size() && name_char(text[n])) ++n;
  return n;
}

std::optional<uint32_t> char_reference(std::string_view body) {
  // body is what stands between "&#" and ";".
  int base = 10;
  if (!body.empty() && body[0] == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  // Eight digits at most keep the sum inside 32 bits (the largest, "xFFFFFFFF", just fits), so the
  // range test below sees the true number. A lone "x" is empty by now and is refused.
  if (body.empty() || body.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : body) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  // Zero, surrogates and numbers past the end of Unicode name no character: "xD800" is refused,
  // "x41" gives 65.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

// The first ">" at or after `from` outside quoted values (and, for declarations, outside
// bracketed internal subsets); npos when there is none.
size_t closing_bracket(std::string_view text, size_t from, bool brackets) {
  int depth = 0;
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    // Inside quotes only the same quote character counts, so in <a b="x>y'"> the apostrophe and
    // the first ">" are passed over.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (brackets && c == '[') {
      ++depth;
    } else if (brackets && c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Event PullReader::fail() {
  stopped_ = true;
  stop_kind_ = EventKind::Malformed;
  Event e;
  e.kind = EventKind::Malformed;
  return e;
}

Event PullReader::next() {
  if (stopped_) {
    Event e;
    e.kind = stop_kind_;
    return e;
  }
  // Reached only between constructs, since an unfinished one has already ended in fail().
  if (pos_ >= text_.size()) {
    stopped_ = true;
    stop_kind_ = EventKind::End;
    return Event{};
  }
  if (text_[pos_] == '<') return tag();
  size_t lt = text_.find('<', pos_);
  if (lt == std::string_view::npos) lt = text_.size();
  Event e;
  e.kind = EventKind::Text;
  e.text = text_.substr(pos_, lt - pos_);
  pos_ = lt;
  return e;
}

Event PullReader::tag() {
  std::string_view rest = text_.substr(pos_);
  Event e;
  auto enclosed = [&](size_t open_len, std::string_view close, EventKind kind) {
    // The search starts behind the opening mark, whose own characters must not serve as the close:
    // "<!-->" is still an unfinished comment.
    size_t end = rest.find(close, open_len);
    if (end == std::string_view::npos) return fail();
    e.kind = kind;
    e.text = rest.substr(open_len, end - open_len);
    pos_ += end + close.size();
    return e;
  };
  // Comments and CDATA also begin with "<!", so they have to be tested before the declaration
  // branch.
  if (rest.substr(0, 4) == "<!--") return enclosed(4, "-->", EventKind::Comment);
  if (rest.substr(0, 9) == "<![CDATA[") return enclosed(9, "]]>", EventKind::CData);
  if (rest.substr(0, 2) == "<?") return enclosed(2, "?>", EventKind::Instruction);
  if (rest.substr(0, 2) == "<!") {
    // A declaration, possibly with an internal subset in brackets: skipped whole, never read.
    size_t close = closing_bracket(rest, 2, true);
    if (close == std::string_view::npos) return fail();
    e.kind = EventKind::Declaration;
    e.text = rest.substr(2, close - 2);
    pos_ += close + 1;
    return e;
  }
  if (rest.substr(0, 2) == "</") {
    size_t n = name_length(rest.substr(2));
    if (n == 0) return fail();
    size_t i = 2 + n;
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '>') return fail();
    e.kind = EventKind::EndTag;
    e.name = rest.substr(2, n);
    pos_ += i + 1;
    return e;
  }
  size_t n = name_length(rest.substr(1));
  if (n == 0) return fail();
  // The tag ends at the first ">" outside quoted attribute values.
  size_t close = closing_bracket(rest, 1 + n, false);
  if (close == std::string_view::npos) return fail();
  std::string_view inside = rest.substr(1 + n, close - 1 - n);
  e.kind = EventKind::StartTag;
  // Only the last character before the real ">" makes a tag empty: <a/> is an EmptyTag, while <a
  // b="x/"> ends in a quote and stays a StartTag.
  if (!inside.empty() && inside.back() == '/') {
    e.kind = EventKind::EmptyTag;
    inside.remove_suffix(1);
  }
  // Whatever follows the name must be set off by white space; <a"b"> is malformed.
  if (!inside.empty() && !is_space(inside[0])) return fail();
  e.name = rest.substr(1, n);
  // An unreadable attribute does not stop the reader: the tag is still delivered, flagged as cut,
  // and reading goes on behind it.
  e.attributes_cut = !read_attributes(inside, e);
  pos_ += close + 1;
  return e;
}

// Stores attributes until one breaks the name="value" form. From a="1" b c="2" only a is kept,
// because b has no "=". Repeated names are stored as they come.
bool PullReader::read_attributes(std::string_view inside, Event& event) {
  size_t i = 0;
  for (;;) {
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i >= inside.size()) return true;
    size_t n = name_length(inside.substr(i));
    if (n == 0) return false;
    std::string_view name = inside.substr(i, n);
    i += n;
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i >= inside.size() || inside[i] != '=') return false;
    ++i;
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) return false;
    char quote = inside[i++];
    size_t end = inside.find(quote, i);
    if (end == std::string_view::npos) return false;
    event.attributes.push_back({name, inside.substr(i, end - i)});
    i = end + 1;
  }
}

std::optional<std::string> decode_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "quot") {
      out += '"';
    } else if (!ref.empty() && ref[0] == '#') {
      auto cp = char_reference(ref.substr(1));
      if (!cp) return std::nullopt;
      append_utf8(out, static_cast<char32_t>(*cp));
    } else {
      return std::nullopt;
    }
    // Continuing behind the semicolon means decoded text is not read again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semi + 1;
  }
  return out;
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // The line feed of a pair is skipped here, so "a\r\n\rb" gives two line feeds, not three.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vl::xml
