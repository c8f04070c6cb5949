/*
 * Splits XML text held in memory into events, one per call of next. Text up to the next '<' is
 * handed out raw; at a '<', tag tells the constructs apart by their first bytes, passing a DOCTYPE
 * to doctype and the inside of a tag to read_attributes. pos_ moves past a construct only once it
 * has been read whole, and fail latches the reader. Names, content and raw values are views into
 * the input, which must outlive the events. decode_entities and normalize_line_ends are separate
 * steps that a caller applies to raw text.
 */
#include "core/xml_pull.h"

#include <algorithm>
#include <cstdint>

#include "core/unicode_text.h"

namespace vl::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool name_start(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up all count as name characters, so non-ASCII names pass whole without being
  // decoded or checked as UTF-8.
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

// A character XML 1.0 allows in a document.
bool xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::optional<uint32_t> char_reference(std::string_view body) {
  // body is what stands between "&#" and ";".
  int base = 10;
  if (!body.empty() && body[0] == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  // Eight digits fit a uint32_t in either base (FFFFFFFF at most), so the sum below cannot
  // overflow. Leading zeros count towards the limit.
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
  // Turns away 0, surrogates and values above 10FFFF, so append_utf8 gets only characters it can
  // encode.
  if (!xml_char(value)) return std::nullopt;
  return value;
}

// The first ">" at or after `from` outside quoted values; npos when there is none.
size_t tag_close(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      // An opening quote jumps to its partner of the same kind, so in <a b="x>y"> the '>' after x
      // is passed over. A quote without a partner makes the whole tag unterminated.
      size_t end = text.find(c, i + 1);
      if (end == std::string_view::npos) return end;
      i = end;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string shown_name(std::string_view name) { return utf8_lossy(name.substr(0, 64)); }

}  // namespace

std::string PullReader::location(size_t offset) const {
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string PullReader::location(std::string_view inside) const {
  const char* base = text_.data();
  size_t offset = inside.data() >= base && inside.data() <= base + text_.size()
                      ? static_cast<size_t>(inside.data() - base)
                      : 0;
  return location(offset);
}

Event PullReader::fail(std::string what, size_t at) {
  // Latches the error for later calls of next. pos_ stays at the start of the faulty construct, so
  // position() tells how much was read whole.
  stopped_ = true;
  stop_kind_ = EventKind::Malformed;
  error_ = std::move(what) + " at " + location(at);
  Event e;
  e.kind = EventKind::Malformed;
  // A view into the reader's own error_, not into the input, so this text must not outlive the
  // reader.
  e.text = error_;
  e.offset = at;
  return e;
}

Event PullReader::next() {
  if (stopped_) {
    Event e;
    e.kind = stop_kind_;
    if (stop_kind_ == EventKind::Malformed) e.text = error_;
    e.offset = pos_;
    return e;
  }
  if (pos_ >= text_.size()) {
    stopped_ = true;
    stop_kind_ = EventKind::End;
    Event e;
    e.offset = pos_;
    return e;
  }
  if (text_[pos_] == '<') return tag();
  size_t lt = text_.find('<', pos_);
  if (lt == std::string_view::npos) lt = text_.size();
  Event e;
  e.kind = EventKind::Text;
  e.offset = pos_;
  e.text = text_.substr(pos_, lt - pos_);
  pos_ = lt;
  return e;
}

Event PullReader::tag() {
  const size_t start = pos_;
  std::string_view rest = text_.substr(pos_);
  Event e;
  e.offset = start;
  auto enclosed = [&](size_t open_len, std::string_view close, EventKind kind, const char* what) {
    // The search starts behind the opening marker, so the dashes of "<!-->" cannot serve as its
    // close as well.
    size_t end = rest.find(close, open_len);
    if (end == std::string_view::npos) return fail(std::string("unterminated ") + what, start);
    e.kind = kind;
    e.text = rest.substr(open_len, end - open_len);
    pos_ += end + close.size();
    return e;
  };
  if (rest.substr(0, 4) == "<!--") return enclosed(4, "-->", EventKind::Comment, "comment");
  if (rest.substr(0, 9) == "<![CDATA[") return enclosed(9, "]]>", EventKind::CData, "CDATA section");
  if (rest.substr(0, 2) == "<?") {
    size_t n = name_length(rest.substr(2));
    if (n == 0) return fail("processing instruction without a target", start);
    Event pi = enclosed(2, "?>", EventKind::Instruction, "processing instruction");
    if (pi.kind == EventKind::Instruction) pi.name = rest.substr(2, n);
    return pi;
  }
  if (rest.substr(0, 9) == "<!DOCTYPE") return doctype();
  // Tested after comments, CDATA sections and DOCTYPE, which share this prefix; an <!ENTITY
  // outside a DOCTYPE ends up here.
  if (rest.substr(0, 2) == "<!") return fail("unexpected markup declaration", start);
  if (rest.substr(0, 2) == "</") {
    size_t n = name_length(rest.substr(2));
    if (n == 0) return fail("end tag without a name", start);
    size_t i = 2 + n;
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '>') return fail("unterminated end tag", start);
    e.kind = EventKind::EndTag;
    e.name = rest.substr(2, n);
    if (options_.check_end_tags && !open_.empty()) {
      if (open_.back() != e.name)
        return fail("end tag </" + shown_name(e.name) + "> does not match <" + shown_name(open_.back()) + ">", start);
      open_.pop_back();
    }
    pos_ += i + 1;
    return e;
  }
  size_t n = name_length(rest.substr(1));
  if (n == 0) return fail("'<' not followed by a name", start);
  // The tag ends at the first ">" outside quoted attribute values.
  size_t close = tag_close(rest, 1 + n);
  if (close == std::string_view::npos) return fail("unterminated start tag", start);
  // All that lies between the name and the closing '>'. For <a b="1"/>, n is 1 and inside is '
  // b="1"/', whose last slash marks an empty tag.
  std::string_view inside = rest.substr(1 + n, close - 1 - n);
  e.kind = EventKind::StartTag;
  if (!inside.empty() && inside.back() == '/') {
    e.kind = EventKind::EmptyTag;
    inside.remove_suffix(1);
  }
  // name_length stops at the first byte that cannot be in a name, so only white space or nothing
  // may follow. For <a$ b="1"> the error gives the column of the '$'.
  if (!inside.empty() && !is_space(inside[0])) return fail("bad character in a tag name", start + 1 + n);
  e.name = rest.substr(1, n);
  // A bad attribute does not stop the reader: tag_close has already found the end of the tag, so
  // the event is delivered with the attributes read before the fault.
  e.attributes_cut = !read_attributes(inside, e);
  // Empty tags are not pushed, since no end tag follows them.
  if (options_.check_end_tags && e.kind == EventKind::StartTag) open_.push_back(e.name);
  pos_ += close + 1;
  return e;
}

// <!DOCTYPE name ExternalID? [internal subset]? >: skipped whole. Quoted literals, comments and
// processing instructions are stepped over so that a "]" or ">" inside them ends nothing.
Event PullReader::doctype() {
  const size_t start = pos_;
  const std::string_view t = text_;
  size_t i = start + 9;
  if (i >= t.size() || !is_space(t[i])) return fail("malformed DOCTYPE", start);
  auto skip_past = [&](size_t from, std::string_view close) {
    size_t end = t.find(close, from);
    return end == std::string_view::npos ? end : end + close.size();
  };
  bool in_subset = false;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"' || c == '\'') {
      i = skip_past(i + 1, std::string_view(&c, 1));
    } else if (!in_subset) {
      if (c == '>') {
        Event e;
        e.kind = EventKind::Declaration;
        e.offset = start;
        e.name = t.substr(start + 2, 7);
        e.text = t.substr(start + 2, i - start - 2);
        pos_ = i + 1;
        return e;
      }
      if (c == '[') in_subset = true;
      ++i;
    } else if (t.compare(i, 4, "<!--") == 0) {
      // Jumping the whole comment at once also keeps an apostrophe inside it from being taken for
      // the start of a literal.
      i = skip_past(i + 4, "-->");
    } else if (t.compare(i, 2, "<?") == 0) {
      i = skip_past(i + 2, "?>");
    } else {
      // Markup declarations (<!ENTITY …>, <!ELEMENT …>), parameter-entity references and white
      // space are passed over; quoted literals inside them were stepped over above.
      if (c == ']') in_subset = false;
      ++i;
    }
    if (i == std::string_view::npos) break;
  }
  return fail("unterminated DOCTYPE", start);
}

bool PullReader::read_attributes(std::string_view inside, Event& event) {
  size_t i = 0;
  auto cut = [&](const char* what) {
    // Passing a view into the input lets location work out line and column for the whole document,
    // not just for this tag.
    event.attribute_error = std::string(what) + " at " + location(inside.substr(std::min(i, inside.size())));
    return false;
  };
  for (;;) {
    while (i < inside.size() && is_space(inside[i])) ++i;
    // Reached only between attributes, so running out of text here is the normal end; at any later
    // step it is a cut.
    if (i >= inside.size()) return true;
    size_t n = name_length(inside.substr(i));
    if (n == 0) return cut("bad attribute name");
    std::string_view name = inside.substr(i, n);
    i += n;
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i >= inside.size() || inside[i] != '=') return cut("attribute without '='");
    ++i;
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) return cut("unquoted attribute value");
    char quote = inside[i++];
    size_t end = inside.find(quote, i);
    if (end == std::string_view::npos) return cut("unterminated attribute value");
    event.attributes.push_back({name, inside.substr(i, end - i)});
    i = end + 1;
  }
}

std::optional<std::string> decode_entities(std::string_view raw, EntityProblem& problem) {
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
    // A reference is a name or a character number: it ends at the first ";" and holds no
    // white space or markup (so an unterminated one is reported where it starts).
    size_t semi = amp + 1;
    // The scan stops at the latest 64 bytes past the '&'. If no ';' stands where it stopped, the
    // reference counts as unterminated and the output decoded so far is dropped.
    while (semi < raw.size() && raw[semi] != ';' && !is_space(raw[semi]) && raw[semi] != '&' && raw[semi] != '<' &&
           semi - amp < 64)
      ++semi;
    if (semi >= raw.size() || raw[semi] != ';') {
      problem.reference = utf8_lossy(raw.substr(amp, std::min<size_t>(semi - amp, 32)));
      problem.offset = amp;
      return std::nullopt;
    }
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
    } else if (auto cp = !ref.empty() && ref[0] == '#' ? char_reference(ref.substr(1)) : std::nullopt) {
      append_utf8(out, static_cast<char32_t>(*cp));
    } else {
      problem.reference = utf8_lossy(raw.substr(amp, std::min<size_t>(semi - amp + 1, 32)));
      problem.offset = amp;
      return std::nullopt;
    }
    // Goes on behind the ';' in raw and never rereads out, so "&amp;lt;" gives "&lt;" and is not
    // decoded twice.
    i = semi + 1;
  }
  return out;
}

std::optional<std::string> decode_entities(std::string_view raw) {
  EntityProblem ignored;
  return decode_entities(raw, ignored);
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Taking the pair as one makes "a\r\nb\rc" come out as "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vl::xml
