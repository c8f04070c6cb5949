/*
 * Turns the page's feature form into a FeatureRequest and delivers it to the intake. The command
 * first checks the shape of the JSON, because send_feature_request_with indexes the input without
 * looking whether a key exists. That function then cleans the e-mail address, draws a request id,
 * cleans the four answers and posts the result. The first failing step ends the command, so
 * nothing is sent unless all of them pass.
 */
#include "diagnostics/feature_request.h"

#include "core/app.h"
#include "base/utf8.h"
#include "diagnostics/intake.h"
#include "core/log.h"
#include "diagnostics/report.h"

namespace vl {

namespace {

constexpr size_t kAnswerMaxChars = 2000;
constexpr size_t kEmailMaxChars = 254;

const char* const kAnswerKeys[] = {"tryingToDo", "slowsYouDown", "desiredChange", "howOften"};

// All six keys, of their types, and nothing else.
std::optional<std::string> input_shape_error(const nlohmann::json& input) {
  // Unknown keys are reported before missing ones. A null input has no items and ends as a missing
  // first answer.
  for (const auto& [key, value] : input.items()) {
    bool known = key == "email" || key == "includeCompatibility";
    for (const char* answer : kAnswerKeys) known = known || key == answer;
    if (!known) return "unknown field `" + key + "`";
  }
  for (const char* key : kAnswerKeys) {
    // The contains check must come before the index: operator[] on a const json object requires
    // the key to exist.
    if (!input.contains(key)) return std::string("missing field `") + key + "`";
    if (!input[key].is_string()) return std::string("invalid type for `") + key + "`, expected a string";
  }
  if (!input.contains("email")) return std::string("missing field `email`");
  if (!input["email"].is_null() && !input["email"].is_string())
    return std::string("invalid type for `email`, expected a string or null");
  if (!input.contains("includeCompatibility")) return std::string("missing field `includeCompatibility`");
  if (!input["includeCompatibility"].is_boolean())
    return std::string("invalid type for `includeCompatibility`, expected a boolean");
  return std::nullopt;
}

}  // namespace

Result<std::string> clean_feature_answer(const std::string& text) {
  // Trimming precedes the cut, so leading white space does not use up the 2000 characters, and an
  // answer of nothing but white space is refused as empty.
  std::string cleaned = first_scalars(trim_unicode_space(text), kAnswerMaxChars);
  if (cleaned.empty()) return err("Complete all four feature questions");
  return cleaned;
}

Outcome send_feature_request_with(const nlohmann::json& input, platform::Entropy& entropy) {
  if (!ladybug_enabled()) return Outcome::fail("Ladybug is disabled by VL_LADYBUG=OFF");
  const std::string app_version = diagnostic_version(VL_APP_VERSION);
  const std::string core_version = diagnostic_version(VL_CORE_VERSION);

  FeatureRequest request;
  if (input["email"].is_string()) {
    // An address that is blank after trimming counts as none and is sent as null. Otherwise it
    // needs an "@" within the 254 characters kept, and no line break inside.
    std::string email = first_scalars(trim_unicode_space(input["email"].get<std::string>()), kEmailMaxChars);
    if (!email.empty()) {
      if (email.find('@') == std::string::npos || email.find_first_of("\r\n") != std::string::npos)
        return Outcome::fail("Email address is not valid");
      request.email = std::move(email);
    }
  }
  auto id = make_random_hex_id(entropy);
  if (!id) return Outcome::fail(id.error());
  request.request_id = *id;
  // The order must match kAnswerKeys, since the loop pairs the two arrays by index.
  std::string* answers[] = {&request.trying_to_do, &request.slows_you_down, &request.desired_change,
                            &request.how_often};
  for (size_t i = 0; i < 4; ++i) {
    auto cleaned = clean_feature_answer(input[kAnswerKeys[i]].get<std::string>());
    if (!cleaned) return Outcome::fail(cleaned.error());
    *answers[i] = std::move(*cleaned);
  }
  // Versions and processor family leave the machine in this request only when the page asked for
  // it; otherwise the field is sent as null.
  if (input["includeCompatibility"].get<bool>())
    request.compatibility = FeatureCompatibility{app_version, core_version, std::string(build_cpu_arch())};
  auto receipt = feature_request_delivery_task(request, ladybug_intake_config());
  if (!receipt) return Outcome::fail(receipt.error());
  return Outcome::value_of(encode_delivery_receipt(*receipt));
}

Outcome send_feature_request(App& app, const CallArgs& args) {
  const nlohmann::json& input = args.value("input");
  if (auto shape = input_shape_error(input))
    return Outcome::fail("invalid args `input` for command `send_feature_request`: " + *shape);
  return send_feature_request_with(input, *app.platform.entropy);
}

}  // namespace vl
