#pragma once
// The one XML reader of the core: a small pull tokenizer over text in memory.
//
// It hands out one construct at a time and never interprets a document type declaration: the
// whole <!DOCTYPE …> (its internal subset included) is skipped as one event, declared entities
// are never expanded and nothing it names is ever opened. Only the five predefined entities and
// character references to XML 1.0 characters are decoded, and only when the caller asks
// (decode_entities). End tags are checked against the innermost open element only when the
// caller asks (PullOptions::check_end_tags); otherwise callers keep their own stack.
//
// Every failure carries a short description ending in "at line L, column C" (1-based; the
// column counts bytes). Time and memory are linear in the input.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::xml {

enum class EventKind {
  StartTag,     // <name attr="v">
  EmptyTag,     // <name attr="v"/>
  EndTag,       // </name>
  Text,         // character data from one piece of markup to the next (raw, entities not decoded)
  CData,        // <![CDATA[ … ]]> (text holds the content)
  Comment,      // <!-- … -->
  Declaration,  // <!DOCTYPE …> (name "DOCTYPE"), skipped whole
  Instruction,  // <? … ?>; the XML declaration is the one named "xml" (is_xml_declaration)
  End,          // end of the text
  Malformed,    // a construct that breaks the rules; reading stops here (text: the description)
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // between the quotes, entities not decoded
};

struct Event {
  EventKind kind = EventKind::End;
  std::string_view name;             // tags: the qualified name; instructions: the target
  std::string_view text;             // Text, CData, Comment, Declaration, Instruction: the content
  std::vector<Attribute> attributes;  // tags: the attributes that could be read, in order
  bool attributes_cut = false;        // an attribute could not be read; it and the rest are absent
  std::string attribute_error;        // when cut: what was wrong, with its line and column
  size_t offset = 0;                  // byte offset of the construct in the input

  bool is_xml_declaration() const { return kind == EventKind::Instruction && name == "xml"; }
};

struct PullOptions {
  // An end tag must name the innermost open element; a mismatch is Malformed. An end tag with
  // no element open passes through for the caller to judge.
  bool check_end_tags = false;
};

class PullReader {
 public:
  explicit PullReader(std::string_view text, PullOptions options = {}) : text_(text), options_(options) {}
  // The next construct. After End or Malformed every call answers the same again.
  Event next();
  // Bytes consumed so far.
  size_t position() const { return pos_; }
  // The description of the fault that stopped the reader; empty when none did.
  const std::string& error() const { return error_; }
  // "line L, column C" of a byte offset of the input.
  std::string location(size_t offset) const;
  // The same for a view into the input (an event's name, text or attribute value).
  std::string location(std::string_view inside) const;

 private:
  Event tag();
  Event doctype();
  Event fail(std::string what, size_t at);
  bool read_attributes(std::string_view inside, Event& event);

  std::string_view text_;
  PullOptions options_;
  size_t pos_ = 0;
  bool stopped_ = false;
  EventKind stop_kind_ = EventKind::End;
  std::string error_;
  std::vector<std::string_view> open_;  // only with check_end_tags
};

// Text with "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" and character references ("&#65;",
// "&#x41;") decoded; none when a reference is unknown, unterminated or names no XML 1.0
// character (declared entities are never expanded).
std::optional<std::string> decode_entities(std::string_view raw);
// The same; on failure `problem` gets the faulty reference and its byte offset within `raw`.
struct EntityProblem {
  std::string reference;  // "&name;" or the unterminated start (at most 32 bytes)
  size_t offset = 0;
};
std::optional<std::string> decode_entities(std::string_view raw, EntityProblem& problem);
// "\r\n" and a lone "\r" become "\n".
std::string normalize_line_ends(std::string_view text);

}  // namespace vl::xml
