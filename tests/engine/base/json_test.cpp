/*
 * Pins down the exact bytes and error offsets of a JSON reader and writer. Text goes through
 * parse_json, whose result holds either a value tree or an error message; trees go back to text
 * through to_json_text, and one test runs the full circle. The two sides are not mirror images:
 * the reader merges repeated keys and keeps the sign of -0, while the writer prints repeated
 * members as given and drops that sign. Later tests cover the text of single values, one-line
 * events sent to a Writer, and objects built from members. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/writer.h"

namespace vl {
namespace {

// Offsets count bytes from 0, after any white space has been skipped. A bad literal is reported at
// its first byte, so "[nul]" gives 1, while a broken number is reported where a digit is missing,
// so "1e+" gives 3. A leading zero ends the number: "01" reads as 0 and the 1 at offset 1 is
// trailing content.
TEST(ParseJson, ErrorMessagesAndOffsets) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "JSON: unexpected token at 0"},
      {"  ", "JSON: unexpected token at 2"},
      {"[1,]", "JSON: unexpected token at 3"},
      {"{\"a\":1,}", "JSON: expected key at 7"},
      {"{}x", "JSON: unexpected trailing content at 2"},
      {"nullx", "JSON: unexpected trailing content at 4"},
      {"01", "JSON: unexpected trailing content at 1"},
      {"-", "JSON: bad number at 1"},
      {"-a", "JSON: bad number at 1"},
      {"1.", "JSON: bad fraction at 2"},
      {"1.e5", "JSON: bad fraction at 2"},
      {"1e+", "JSON: bad exponent at 3"},
      {"1e", "JSON: bad exponent at 2"},
      {"+1", "JSON: unexpected token at 0"},
      {".5", "JSON: unexpected token at 0"},
      {"NaN", "JSON: unexpected token at 0"},
      {"Infinity", "JSON: unexpected token at 0"},
      {"tru", "JSON: unexpected token at 0"},
      {"[nul]", "JSON: unexpected token at 1"},
      {"[1 2]", "JSON: expected ',' or ']' at 3"},
      {"[1", "JSON: expected ',' or ']' at 2"},
      {"{", "JSON: expected key at 1"},
      {"{ 1:2}", "JSON: expected key at 2"},
      {"{\"a\" 1}", "JSON: expected ':' at 5"},
      {"{\"a\":1 \"b\"}", "JSON: expected ',' or '}' at 7"},
      {"{\"a\":}", "JSON: unexpected token at 5"},
      {"\"a\tb\"", "JSON: unterminated string or raw control character at 2"},
      {"\"abc", "JSON: unterminated string or raw control character at 4"},
      {"\"\\", "JSON: unterminated escape at 2"},
      {"\"\\x\"", "JSON: bad escape at 3"},
      {"\"\\u12\"", "JSON: short \\u escape at 3"},
      {"\"\\u12zz\"", "JSON: bad \\u at 3"},
      {"\"\\ud83d\"", "JSON: lone surrogate at 7"},
      {"\"\\ude00\"", "JSON: lone surrogate at 7"},
      {"\"\\ud83d\\u0041\"", "JSON: lone surrogate at 13"},
      {"\"\\ud83dx\"", "JSON: lone surrogate at 7"},
      {"\"\\ud83d\\u00\"", "JSON: short \\u escape at 9"},
      {"\"ab\xC3\"", "JSON: invalid UTF-8 at 4"},
      {"\"\xC0\xAF\"", "JSON: invalid UTF-8 at 3"},           // overlong
      {"\"\xED\xA0\x80\"", "JSON: invalid UTF-8 at 4"},       // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "JSON: invalid UTF-8 at 5"},   // beyond U+10FFFF
      {" \v1", "JSON: unexpected token at 1"},                 // vertical tab is not JSON white space
      {"1\xC2\xA0", "JSON: unexpected trailing content at 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // ASSERT leaves the test at the first text that parses, so error() is read only from failed
    // results.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(ParseJson, Values) {
  auto one = parse_json(" 1 ");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_TRUE(one->is_number());
  EXPECT_EQ(one->number, 1);

  auto r = parse_json(" {\"n\":-0,\"e\":1E2,\"big\":1e400,\"s\":\"a\\/\\\"\\n\\u00e9\\ud83d\\ude00\",\"l\":[true,false,null,[]],\"o\":{}} ");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->members.size(), 6u);
  // The sign bit is tested because -0 == 0 holds, so a comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(r->get("n")->number));
  EXPECT_EQ(r->get("e")->number, 100);
  EXPECT_EQ(r->get("big")->number, std::numeric_limits<double>::infinity());
  EXPECT_EQ(r->get("s")->text, "a/\"\n\xC3\xA9\xF0\x9F\x98\x80");
  const JsonValue& l = *r->get("l");
  // Stops here on a wrong count, since the next lines index items 0 to 3 directly.
  ASSERT_EQ(l.items.size(), 4u);
  EXPECT_TRUE(l.items[0].is_bool() && l.items[0].boolean);
  EXPECT_TRUE(l.items[1].is_bool() && !l.items[1].boolean);
  EXPECT_TRUE(l.items[2].is_null());
  EXPECT_TRUE(l.items[3].is_array() && l.items[3].items.empty());
  EXPECT_TRUE(r->get("o")->is_object());
  // get() answers an unknown key with a null pointer, so callers must check it before reading
  // through it.
  EXPECT_EQ(r->get("missing"), nullptr);

  // The first number lies just above half of the smallest positive double, so correct rounding
  // goes up to 5e-324 and not down to 0. 1e-400 is far below that half and becomes 0.
  auto tiny = parse_json("[2.4703282292062328e-324,1e-400,-1e400,0.30000000000000004]");
  ASSERT_TRUE(tiny.ok()) << tiny.error();
  EXPECT_EQ(tiny->items[0].number, 5e-324);
  EXPECT_EQ(tiny->items[1].number, 0);
  EXPECT_EQ(tiny->items[2].number, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(tiny->items[3].number, 0.1 + 0.2);

  auto text = parse_json("\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// A repeated key overwrites the value in the member that already exists: "a" stays first but ends
// as 3, and no third member is added.
TEST(ParseJson, DuplicateKeyKeepsPlaceTakesLastValue) {
  auto r = parse_json("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[0].key, "a");
  EXPECT_EQ(r->members[0].value.number, 3);
  EXPECT_EQ(r->members[1].key, "b");
  EXPECT_EQ(to_json_text(*r), "{\"a\":3,\"b\":2}");

  // The same rule in long objects, for keys repeated before, at and after the 16th member
  // (nested objects keep their own keys).
  for (int n : {15, 16, 17, 40, 1000}) {
    // Builds the input and the expected output side by side. The n plain members come first with
    // their index as value; the repeats that follow must change three of them without moving them.
    std::string text = "{";
    std::string expect = "{";
    for (int i = 0; i < n; ++i) {
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      // The repeated keys are the first, the last and the middle one. For n = 15 these are k0, k14
      // and k7, with -1, -3 and -2 as their final values. Every n used here keeps the three apart.
      expect += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":" +
                std::to_string(i == 0 ? -1 : i == n - 1 ? -3 : i == n / 2 ? -2 : i);
    }
    // The inner k0 sits between the repeats, so a key lookup shared between the nested and the
    // outer object would change the 7 or miss the outer -1.
    text += "\"k" + std::to_string(n / 2) + "\":-2,\"sub\":{\"k0\":7},\"k0\":-1,\"k" +
            std::to_string(n - 1) + "\":-3}";
    expect += ",\"sub\":{\"k0\":7}}";
    auto big = parse_json(text);
    ASSERT_TRUE(big.ok()) << big.error();
    // The n distinct keys plus "sub"; the three repeats add nothing.
    EXPECT_EQ(big->members.size(), static_cast<size_t>(n) + 1) << n;
    EXPECT_EQ(to_json_text(*big), expect) << n;
  }
}

// 513 open containers are accepted and the 514th is refused at its opening bracket, which is
// offset 513 because each earlier level took one byte.
TEST(ParseJson, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(513)).ok());
  auto deep = parse_json(nested(514));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "JSON: nesting too deep at 513");
  std::string objects;
  // Objects count towards the same limit. Each level is the five bytes {"k": so the 514th brace is
  // at 513 * 5 = 2565.
  for (int i = 0; i < 514; ++i) objects += "{\"k\":";
  objects += "1" + std::string(514, '}');
  auto deep_obj = parse_json(objects);
  ASSERT_FALSE(deep_obj.ok());
  EXPECT_EQ(deep_obj.error(), "JSON: nesting too deep at " + std::to_string(513 * 5));
}

// Absent members vanish from objects, with no stray comma whether they come first or last, but in
// an array they become null so that later items keep their index. JSON has no NaN or infinity, so
// these are written as null too. Repeated keys in a hand-built object are both written: merging
// happens only in the reader.
TEST(WriteJson, CompactStringifyForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    JsonValue value;
    const char* want;
  } cases[] = {
      {JsonValue::object({{"x", JsonValue::absent()}, {"y", JsonValue::of(1)}}), "{\"y\":1}"},
      {JsonValue::object({{"y", JsonValue::of(1)}, {"x", JsonValue::absent()}}), "{\"y\":1}"},
      {JsonValue::array({JsonValue::absent(), JsonValue::of(nan)}), "[null,null]"},
      {JsonValue::array({JsonValue::of(inf), JsonValue::of(-inf), JsonValue::null()}), "[null,null,null]"},
      {JsonValue::of(-0.0), "0"},
      {JsonValue::of(1e21), "1e+21"},
      {JsonValue::of(0.1 + 0.2), "0.30000000000000004"},
      {JsonValue::absent(), "null"},
      {JsonValue::of(true), "true"},
      {JsonValue::object(), "{}"},
      {JsonValue::array(), "[]"},
      {JsonValue::object({{"a", JsonValue::of(1)}, {"a", JsonValue::of(2)}}), "{\"a\":1,\"a\":2}"},
      {JsonValue::object({{"k\"", JsonValue::array({JsonValue::of("v"), JsonValue::object()})}}),
       "{\"k\\\"\":[\"v\",{}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.want);
}

TEST(WriteJson, EscapesLikeStringify) {
  struct Case {
    // Texts with control bytes are given with an explicit length. It is essential for the NUL
    // case, where a plain C string would end at once and leave an empty text.
    std::string text;
    const char* want;
  } cases[] = {
      {std::string("\t\"\x01", 3), "\"\\t\\\"\\u0001\""},
      {"\xC3\xA9/", "\"\xC3\xA9/\""},
      {std::string("\b\f\n\r\\\x1f\x7f", 7), "\"\\b\\f\\n\\r\\\\\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {std::string("\0", 1), "\"\\u0000\""},
  };
  for (const auto& c : cases) {
    // The prefix shows that escape_json_text appends to its output, quotes included, and does not
    // clear it. Only quotes, backslashes and bytes below 0x20 are escaped here; slash, 0x7f,
    // U+2028 and U+2029 pass through raw.
    std::string out = "pre";
    escape_json_text(c.text, out);
    EXPECT_EQ(out, std::string("pre") + c.want);
  }
}

// The numbers need full precision. Near 2^50 neighbouring doubles are 0.25 apart, so
// 1125899906842624.25 uses the last bit, and 5e-324 is the smallest positive double. Comparing the
// second text with the first also shows that member order survives.
TEST(WriteJson, ReadsBackWhatItWrites) {
  std::string tricky = "line\nfeed \xF0\x9F\x98\x80 \x01 \"q\" \\ /";
  JsonValue v = JsonValue::object({{"t", JsonValue::of(tricky)},
                                   {"n", JsonValue::of(1125899906842624.25)},
                                   {"a", JsonValue::array({JsonValue::of(5e-324), JsonValue::null()})}});
  auto back = parse_json(to_json_text(v));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->get("t")->text, tricky);
  EXPECT_EQ(back->get("n")->number, 1125899906842624.25);
  EXPECT_EQ(back->get("a")->items[0].number, 5e-324);
  EXPECT_EQ(to_json_text(*back), to_json_text(v));
}

// Unlike to_json_text, this gives strings without quotes or escapes and spells out NaN. Arrays and
// objects give "undefined", just as an absent value does, so the three cannot be told apart from
// the text.
TEST(JsonValueText, LikeEcmaScriptString) {
  EXPECT_EQ(json_value_text(JsonValue::null()), "null");
  EXPECT_EQ(json_value_text(JsonValue::of(false)), "false");
  EXPECT_EQ(json_value_text(JsonValue::of(true)), "true");
  EXPECT_EQ(json_value_text(JsonValue::of(-0.0)), "0");
  EXPECT_EQ(json_value_text(JsonValue::of(1e-7)), "1e-7");
  EXPECT_EQ(json_value_text(JsonValue::of(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(json_value_text(JsonValue::of("a\nb")), "a\nb");
  EXPECT_EQ(json_value_text(JsonValue::absent()), "undefined");
  EXPECT_EQ(json_value_text(JsonValue::array()), "undefined");
  EXPECT_EQ(json_value_text(JsonValue::object()), "undefined");
}

// Counts writes and flushes so the event is seen to go out as one write.
class CountingWriter : public Writer {
 public:
  bool write(std::string_view bytes) override {
    // Stores a copy, because the view need not stay valid after the call.
    writes.emplace_back(bytes);
    return true;
  }
  bool flush() override {
    ++flushes;
    return false;  // a failing flush is ignored
  }
  std::vector<std::string> writes;
  int flushes = 0;
};

// The line is the given lead text, "@JSON ", the object and a newline. Escaping turns the line
// break inside the clip name into \n, which keeps the event on one line for a reader that splits
// at newlines. Absent members are left out, and an empty list still gives a complete event.
TEST(EmitJsonEvent, OneLineOneWriteThenFlush) {
  CountingWriter w;
  emit_json_event(w, "\n", {{"clip", JsonValue::of("a\nb.mov")}, {"file", JsonValue::absent()},
                            {"stage", JsonValue::of("cache")}});
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], "\n@JSON {\"clip\":\"a\\nb.mov\",\"stage\":\"cache\"}\n");
  EXPECT_EQ(w.flushes, 1);

  StringWriter s;
  emit_json_event(s, "", {});
  EXPECT_EQ(s.text, "@JSON {}\n");
}

// Members may be passed one by one or as a vector. Both keep the given order, and the vector form
// shows that a repeated key is not merged.
TEST(JsonObjectFromMembers, KeepsOrderAndDuplicates) {
  JsonValue v = json_object_from_members({"clip", JsonValue::of("c")}, {"file", JsonValue::of("f")},
                                         {"stage", JsonValue::of(2)});
  EXPECT_EQ(to_json_text(v), "{\"clip\":\"c\",\"file\":\"f\",\"stage\":2}");
  JsonValue d = json_object_from_members(std::vector<JsonMember>{{"b", JsonValue::of(1)}, {"b", JsonValue::of(2)}});
  EXPECT_EQ(to_json_text(d), "{\"b\":1,\"b\":2}");
}

}  // namespace
}  // namespace vl
