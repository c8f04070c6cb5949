#pragma once
// The one XML reader of the core: a small pull tokenizer over text in memory.
//
// It hands out one construct at a time and never interprets a document type declaration: a
// DTD is skipped as one event, declared entities are never expanded, nothing is loaded from
// outside. Only the five predefined entities and character references are decoded, and only
// when the caller asks (decode_entities). Nesting is not checked here; callers that need
// matching end tags keep their own stack.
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
  Text,         // character data between tags (raw, entities not decoded)
  CData,        // <![CDATA[ … ]]> (text holds the content)
  Comment,      // <!-- … -->
  Declaration,  // <!DOCTYPE …> and any other <! … > construct
  Instruction,  // <? … ?> (the XML declaration included)
  End,          // end of the text
  Malformed,    // a construct that breaks the rules; reading stops here
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // between the quotes, entities not decoded
};

struct Event {
  EventKind kind = EventKind::End;
  std::string_view name;             // tags: the qualified name
  std::string_view text;             // Text, CData, Comment, Declaration, Instruction: the content
  std::vector<Attribute> attributes;  // tags: the attributes that could be read, in order
  bool attributes_cut = false;        // an attribute could not be read; it and the rest are absent
};

class PullReader {
 public:
  explicit PullReader(std::string_view text) : text_(text) {}
  // The next construct. After End or Malformed every call answers the same again.
  Event next();
  // Bytes consumed so far.
  size_t position() const { return pos_; }

 private:
  Event tag();
  Event fail();
  bool read_attributes(std::string_view inside, Event& event);

  std::string_view text_;
  size_t pos_ = 0;
  bool stopped_ = false;
  EventKind stop_kind_ = EventKind::End;
};

// Text with "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" and character references ("&#65;",
// "&#x41;") decoded; none when a reference is unknown, unterminated or names no valid
// character (declared entities are never expanded).
std::optional<std::string> decode_entities(std::string_view raw);
// "\r\n" and a lone "\r" become "\n".
std::string normalize_line_ends(std::string_view text);

}  // namespace vl::xml
