#pragma once
// The engine's own JSON value model, strict reader and compact JSON.stringify-style writer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vl {

struct JsonMember;

struct JsonValue {
  enum class Kind { Absent, Null, Bool, Number, Text, Array, Object };

  Kind kind = Kind::Absent;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, insertion order

  JsonValue() = default;
  // Bodies below, once JsonMember is complete.
  static JsonValue absent();
  static JsonValue null();
  static JsonValue of(bool b);
  static JsonValue of(double n);
  static JsonValue of(int n);
  static JsonValue of(long n);
  static JsonValue of(long long n);
  static JsonValue of(unsigned n);
  static JsonValue of(unsigned long n);
  static JsonValue of(unsigned long long n);
  static JsonValue of(std::string s);
  static JsonValue of(const char* s);
  static JsonValue of(std::string_view s);
  static JsonValue array();
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object();
  static JsonValue object(std::vector<JsonMember> members);

  bool is_absent() const { return kind == Kind::Absent; }
  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  // Member lookup on an object (first member with the key); nullptr when missing or not an object.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);
  // Appends a member to an object (no duplicate check).
  void add(std::string key, JsonValue value);
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

inline JsonValue JsonValue::absent() { return JsonValue(); }
inline JsonValue JsonValue::null() { JsonValue v; v.kind = Kind::Null; return v; }
inline JsonValue JsonValue::of(bool b) { JsonValue v; v.kind = Kind::Bool; v.boolean = b; return v; }
inline JsonValue JsonValue::of(double n) { JsonValue v; v.kind = Kind::Number; v.number = n; return v; }
inline JsonValue JsonValue::of(int n) { return of(static_cast<double>(n)); }
inline JsonValue JsonValue::of(long n) { return of(static_cast<double>(n)); }
inline JsonValue JsonValue::of(long long n) { return of(static_cast<double>(n)); }
inline JsonValue JsonValue::of(unsigned n) { return of(static_cast<double>(n)); }
inline JsonValue JsonValue::of(unsigned long n) { return of(static_cast<double>(n)); }
inline JsonValue JsonValue::of(unsigned long long n) { return of(static_cast<double>(n)); }
inline JsonValue JsonValue::of(std::string s) { JsonValue v; v.kind = Kind::Text; v.text = std::move(s); return v; }
inline JsonValue JsonValue::of(const char* s) { return of(std::string(s)); }
inline JsonValue JsonValue::of(std::string_view s) { return of(std::string(s)); }
inline JsonValue JsonValue::array() { JsonValue v; v.kind = Kind::Array; return v; }
inline JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v; v.kind = Kind::Array; v.items = std::move(items); return v;
}
inline JsonValue JsonValue::object() { JsonValue v; v.kind = Kind::Object; return v; }
inline JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v; v.kind = Kind::Object; v.members = std::move(members); return v;
}

// Strict reader; errors read "JSON: {message} at {byte offset}".
Result<JsonValue> parse_json(std::string_view text);
// Appends the compact text of a value.
void write_json_value(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);
// Appends a quoted, escaped JSON string.
void escape_json_text(std::string_view text, std::string& out);
JsonValue json_object_from_members(std::vector<JsonMember> members);
JsonValue json_object_from_members(JsonMember first, JsonMember second, JsonMember third);
// ECMAScript String(value).
std::string json_value_text(const JsonValue& value);

class Writer;
// Writes prefix + "@JSON " + compact object + line feed in one write, then flushes.
void emit_json_event(Writer& writer, std::string_view prefix, std::vector<JsonMember> members);

}  // namespace vl
