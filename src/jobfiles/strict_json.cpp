/*
 * Parses JSON text under stricter rules than the library's own and then reads typed fields out of
 * the result. Text passes a nesting check first, then the parser with a callback that watches the
 * keys; the object form adds a type check on top. The field readers build on one another, from a
 * single string or number up to a whole list, and syntax errors come back as error results instead
 * of exceptions.
 */
#include "jobfiles/strict_json.h"

#include <set>
#include <vector>

#include <fmt/core.h>

#include "core/json_text.h"

namespace vl {

namespace {

// Thrown out of the parser callback to stop the parse; it is not an nlohmann exception, so it
// needs its own catch, and it carries the key for the message.
struct DuplicateKey {
  std::string key;
};

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  if (auto deep = json_nesting_error(text)) return err(*deep);
  // One set of keys per open object; a key seen twice in the same object stops the parse.
  std::vector<std::set<std::string>> open;
  auto watch = [&open](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      // A nested object gets its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} stops at the
      // second key.
      open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty()) {
      std::string key = parsed.get<std::string>();
      if (!open.back().insert(key).second) throw DuplicateKey{key};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const DuplicateKey& duplicate) {
    return err(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

Result<nlohmann::json> parse_strict_object(std::string_view text) {
  auto value = parse_strict_json(text);
  if (value.ok() && !value->is_object()) return err("expected a JSON object");
  return value;
}

Result<std::string> required_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return err(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

Result<uint64_t> required_unsigned(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return err(fmt::format("missing field `{}`", key));
  // A parsed 5 counts as unsigned, while -1 and 5.0 do not and are refused.
  if (!it->is_number_unsigned()) return err(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
  return it->get<uint64_t>();
}

Result<uint32_t> required_u32(const nlohmann::json& object, const char* key) {
  auto value = required_unsigned(object, key);
  if (!value.ok()) return err(value.error());
  if (*value > UINT32_MAX) return err(fmt::format("invalid value for `{}`: above 4294967295", key));
  return static_cast<uint32_t>(*value);
}

// Fields before a failing one have already been written to their targets, so after an error the
// outputs may mix new and old values.
Status read_required_fields(const nlohmann::json& object, std::initializer_list<RequiredField> fields) {
  for (const auto& field : fields) {
    if (auto* text = std::get_if<std::string*>(&field.out)) {
      auto value = required_text(object, field.key);
      if (!value.ok()) return err(value.error());
      **text = *value;
    } else if (auto* wide = std::get_if<uint64_t*>(&field.out)) {
      auto value = required_unsigned(object, field.key);
      if (!value.ok()) return err(value.error());
      **wide = *value;
    } else {
      auto value = required_u32(object, field.key);
      if (!value.ok()) return err(value.error());
      **std::get_if<uint32_t*>(&field.out) = *value;
    }
  }
  return {};
}

}  // namespace vl
