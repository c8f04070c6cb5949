// The test driver's argument readers: the arguments of an internal operation as the product's
// types, and its answers from the product's results.
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace vl::driver {

// Returns false when args is not an object, the key is missing or the value is not a JSON boolean.
// *out is then left as it was, so a default the caller put there survives.
bool read_bool(const json& args, const char* key, bool* out) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_boolean()) return false;
  *out = args.at(key).get<bool>();
  return true;
}

// Appends to *out instead of replacing it, and stops at the first item that is not a string: ["a",
// 1, "b"] returns false with "a" already added. Callers pass an empty list and drop it on false.
bool read_texts(const json& args, const char* key, std::vector<std::string>* out) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_array()) return false;
  for (const auto& item : args.at(key)) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

Outcome needs(const std::string& fn, const std::string& what) {
  return Outcome::fail(fn + " needs " + what);
}

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// An empty string counts as given; a missing key, a null or another type gives none.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) return std::nullopt;
  return args.at(key).get<std::string>();
}

Outcome status_outcome(const Status& status) {
  return status.ok() ? Outcome::null() : Outcome::fail(status.error());
}

Outcome texts_outcome(const Result<std::vector<std::string>>& result) {
  if (!result.ok()) return Outcome::fail(result.error());
  return Outcome::value_of(ordered_json(*result));
}

}  // namespace vl::driver
