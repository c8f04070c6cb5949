#include "app/decode.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/unicode_text.h"

namespace vl {

namespace {

constexpr size_t kFoundChars = 40;

bool is_count(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

bool has_nul(const nlohmann::json& v) {
  return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
}

// Texts of the value that name paths or words: a NUL byte in them would cut the text short
// wherever it reaches the system (a folder made at the cut path), so none may hold one.
bool holds_nul(ArgKind kind, const nlohmann::json& v) {
  switch (kind) {
    case ArgKind::text: return has_nul(v);
    case ArgKind::text_list:
      for (const auto& e : v)
        if (has_nul(e)) return true;
      return false;
    case ArgKind::window_targets:
    case ArgKind::full_targets:
      for (const auto& e : v)
        if (has_nul(e[0])) return true;
      return false;
    default: return false;
  }
}

}  // namespace

const char* expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "a string";
    case ArgKind::text_list: return "a list of strings";
    case ArgKind::number: return "a number";
    case ArgKind::count: return "a whole number of at least 0";
    case ArgKind::boolean: return "true or false";
    case ArgKind::any_json: return "a value";
    case ArgKind::object_or_array: return "an object";
    case ArgKind::object: return "an object";
    case ArgKind::object_list: return "a list of objects";
    case ArgKind::action: return "a recent action name or an object with one key, that name, whose value is null";
    case ArgKind::number_pair: return "two numbers";
    case ArgKind::window_targets: return "a list of [path, start, span]";
    case ArgKind::full_targets: return "a list of [path, duration]";
  }
  return "a value";
}

bool accepts(ArgKind kind, const nlohmann::json& v) {
  switch (kind) {
    case ArgKind::text: return v.is_string();
    case ArgKind::text_list:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgKind::number: return v.is_number();
    case ArgKind::count: return is_count(v);
    case ArgKind::boolean: return v.is_boolean();
    case ArgKind::any_json: return true;
    case ArgKind::object_or_array: return v.is_object() || v.is_array();
    case ArgKind::object: return v.is_object();
    case ArgKind::object_list:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_object()) return false;
      return true;
    case ArgKind::action:
      // A recent-action name, bare or as the only key of an object whose value is null.
      if (v.is_string()) return recent_action_from_name(v.get_ref<const std::string&>()).has_value();
      return v.is_object() && v.size() == 1 && v.begin().value().is_null() &&
             recent_action_from_name(v.begin().key()).has_value();
    case ArgKind::number_pair: return v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number();
    case ArgKind::window_targets:
    case ArgKind::full_targets: {
      const size_t size = kind == ArgKind::window_targets ? 3 : 2;
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_array() || e.size() != size || !e[0].is_string()) return false;
        for (size_t i = 1; i < size; ++i)
          if (!e[i].is_number()) return false;
      }
      return true;
    }
  }
  return false;
}

std::string found_text(const nlohmann::json& value) {
  // A long text is cut before it is written out: only its first characters are shown.
  if (value.is_string() && value.get_ref<const std::string&>().size() > kFoundChars * 4)
    return found_text(nlohmann::json(std::string(cut_utf8(value.get_ref<const std::string&>(), kFoundChars * 4))));
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump is valid UTF-8: count characters by their lead bytes.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kFoundChars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::optional<std::string> decode_args(const std::string& command, const std::vector<ArgSpec>& keys,
                                       const nlohmann::json& args) {
  if (keys.empty()) return std::nullopt;
  // A call without an arguments object (the page passed nothing) reads like an empty object.
  if (!args.is_object() && !args.is_null())
    return fmt::format("invalid args `{}` for command `{}`: expected a value, found raw data", keys[0].key,
                       command);
  for (const ArgSpec& spec : keys) {
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (spec.optional) continue;
      return fmt::format("invalid args `{}` for command `{}`: the key is missing", spec.key, command);
    }
    if (value->is_null() && spec.optional) continue;
    if (!accepts(spec.kind, *value))
      return fmt::format("invalid args `{}` for command `{}`: expected {}, found {}", spec.key, command,
                         expected_text(spec.kind), found_text(*value));
    // Membership questions answer each entry on its own: a path with a NUL byte is "unknown".
    if (command != "working_list_membership" && holds_nul(spec.kind, *value))
      return fmt::format("invalid args `{}` for command `{}`: expected {} without NUL characters, found {}", spec.key,
                         command, expected_text(spec.kind), found_text(*value));
  }
  return std::nullopt;
}

}  // namespace vl
