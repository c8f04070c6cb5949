// Placeholder bodies; the strict reader and exact writer replace these.
#include "json.h"

#include "jsnum.h"
#include "tools.h"

namespace vl {

// Members are searched in stored order, so with duplicate keys the first one wins. The returned
// pointer refers to the stored member itself, not to a copy.
const JsonValue* JsonValue::get(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}
JsonValue* JsonValue::get(std::string_view key) {
  // The const overload does the search; casting const away is allowed because this object is
  // itself non-const.
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->get(key));
}
// Appends without looking for the key, so a repeated key is kept but get still finds the earlier
// value.
void JsonValue::add(std::string key, JsonValue value) { members.push_back({std::move(key), std::move(value)}); }

Result<JsonValue> parse_json(std::string_view) { return err("JSON: unexpected token at 0"); }
void write_json_value(const JsonValue&, std::string& out) { out += "null"; }
std::string to_json_text(const JsonValue& value) { std::string s; write_json_value(value, s); return s; }
void escape_json_text(std::string_view text, std::string& out) { out += '"'; out += text; out += '"'; }
JsonValue json_object_from_members(std::vector<JsonMember> members) { return JsonValue::object(std::move(members)); }
std::string json_value_text(const JsonValue&) { return "undefined"; }
void emit_json_event(Writer& writer, std::string_view prefix, std::vector<JsonMember> members) {
  // Prefix, marker, value and newline are joined first so the event reaches the writer in one
  // write.
  std::string line(prefix);
  line += "@JSON ";
  write_json_value(json_object_from_members(std::move(members)), line);
  line += '\n';
  writer.write(line);
  writer.flush();
}

}  // namespace vl
