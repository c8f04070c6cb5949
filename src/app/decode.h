#pragma once
// The argument types of page commands and how a page's argument object is read against a
// command's declared keys.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl {

enum class ArgKind {
  text,            // a JSON string
  text_list,       // an array of strings
  number,          // any JSON number, read as a double
  count,           // a JSON integer >= 0
  boolean,         // true or false
  any_json,        // any value, kept unchanged (null included)
  object_or_array, // a record read from an object or an array (BatchSettings, PickRange)
  object,          // a record read from an object (ProblemInput, FeatureInput, FeedbackInput)
  object_list,     // a list of records (confirmation rows)
  action,          // an action name, or an object with exactly one key
  number_pair,     // two numbers (a preview window: start, span)
  window_targets,  // a list of [path, start, span] (prefetch windows)
  full_targets,    // a list of [path, duration] (prefetch whole clips)
};

struct ArgSpec {
  const char* key;       // exact camelCase key of the page's object
  ArgKind kind;
  bool optional = false; // absent or null: the argument is absent
};

// What the refusal says the command expected ("a string", "two numbers", ...).
const char* expected_text(ArgKind kind);

// Whether a present, non-null value (or null for any_json) has the shape the kind accepts.
bool accepts(ArgKind kind, const nlohmann::json& value);

// A value's JSON text, cut to its first 40 characters.
std::string found_text(const nlohmann::json& value);

// Reads the arguments against the declared keys, in order; the first failure is the answer:
// "invalid args `{key}` for command `{command}`: the key is missing", "...: expected {}, found {}"
// or, when the arguments are not an object, "...: expected a value, found raw data" for the first
// key. A command without keys accepts anything. None when every key decodes.
std::optional<std::string> decode_args(const std::string& command, const std::vector<ArgSpec>& keys,
                                       const nlohmann::json& args);

}  // namespace vl
