/*
 * Describes the machine for the feedback form and sends a message to the support web service. The
 * page can fetch the description with feedback_system_info and hand it back inside the "system"
 * object of send_feedback. There the shape check runs first, since feedback_delivery_task reads
 * keys with at(), which throws when one is missing. Delivery yields no value on success and a
 * sentence for the page on failure.
 */
#include "diagnostics/feedback.h"

#include <limits>

#include "base/utf8.h"
#include "diagnostics/intake.h"
#include "diagnostics/report.h"
#include "platform/machine.h"

namespace vl {

namespace {

// Applies to each base address, so two unresponsive bases can hold the command for up to 30
// seconds.
constexpr long kFeedbackAttemptSeconds = 15;
constexpr size_t kMinimumMessageChars = 10;

const char* const kSystemKeys[] = {"appVersion", "chip", "coreVersion", "macos", "model", "ram"};

std::string system_text(const nlohmann::json& system, const char* key) {
  if (!system.is_object()) return {};
  auto it = system.find(key);
  return it != system.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `input` has the shape the command takes: the four keys, "system" an object whose
// present keys are strings.
std::optional<std::string> input_shape_error_feedback(const nlohmann::json& input) {
  // Extra keys are not refused here; they go no further, because the delivery copies only the keys
  // it knows.
  for (const char* key : {"type", "message", "email"}) {
    if (!input.contains(key)) return std::string("missing field `") + key + "`";
    if (!input[key].is_string()) return std::string("invalid type for `") + key + "`, expected a string";
  }
  if (!input.contains("system")) return std::string("missing field `system`");
  const auto& system = input["system"];
  if (!system.is_object()) return std::string("invalid type for `system`, expected an object");
  // A missing system key is accepted, and system_text later turns it into an empty string, so the
  // service receives all six.
  for (const char* key : kSystemKeys)
    if (system.contains(key) && !system[key].is_string())
      return std::string("invalid type for `system.") + key + "`, expected a string";
  return std::nullopt;
}

}  // namespace

std::string ram_text_from_memsize(const std::optional<std::string>& memsize) {
  if (!memsize) return {};
  std::string_view digits = *memsize;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {};
  uint64_t bytes = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits,
    // giving the largest 64-bit value, while a 6 lowers the limit to 1844674407370955160 and the
    // text is refused.
    if (bytes > (std::numeric_limits<uint64_t>::max() - d) / 10) return {};
    bytes = bytes * 10 + d;
  }
  // Shifting by 30 divides by 1024^3 and drops the remainder: 17179869184 becomes "16 GB", and
  // anything below 1 GiB becomes "0 GB".
  return std::to_string(bytes >> 30) + " GB";
}

nlohmann::ordered_json collect_feedback_system_info(MachineReadings& machine) {
  std::string ram = ram_text_from_memsize(machine.sysctl_value("hw.memsize"));
  std::string macos;
  // A reading that is not available leaves an empty string, so the form still gets all its keys.
  if (auto printed = macos_product_version_output()) macos = std::string(trim_unicode_space(*printed));
  std::string model = machine.sysctl_value("hw.model").value_or("");
  std::string chip = machine.sysctl_value("machdep.cpu.brand_string").value_or("");
  nlohmann::ordered_json o;
  o["appVersion"] = VL_APP_VERSION;
  o["coreVersion"] = VL_CORE_VERSION;
  o["macos"] = macos;
  o["model"] = model;
  o["chip"] = chip;
  o["ram"] = ram;
  return o;
}

std::optional<std::string> feedback_delivery_task(const nlohmann::json& input) {
  const std::string type = input.at("type").get<std::string>();
  if (type != "question" && type != "problem" && type != "feature")
    return std::string("Choose Problem, Feature idea or Question.");
  const std::string message = input.at("message").get<std::string>();
  // White space around the message does not count towards the minimum, but the message is sent as
  // typed.
  if (scalar_count(trim_unicode_space(message)) < kMinimumMessageChars)
    return std::string("Please write at least 10 characters.");
  // Keys in ascending byte order (nlohmann::json sorts them).
  nlohmann::json system = nlohmann::json::object();
  for (const char* key : kSystemKeys) system[key] = system_text(input.at("system"), key);
  nlohmann::json body = {{"email", input.at("email")}, {"message", message}, {"system", system}, {"type", type}};
  auto reply = post_to_web_service("/v1/feedback", body, kFeedbackAttemptSeconds);
  if (!reply) return std::string("Couldn't reach Velloran support. Check your connection, or email us instead.");
  // Any JSON reply ends up here, whatever its HTTP status. Only a boolean "ok" of true is success;
  // otherwise the service's own "message" is shown to the page, and a reply without one gets the
  // general sentence.
  if (reply->is_object()) {
    auto ok = reply->find("ok");
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
    auto said = reply->find("message");
    if (said != reply->end() && said->is_string()) return said->get<std::string>();
  }
  return std::string("Your message could not be delivered right now.");
}

Outcome feedback_system_info(App&, const CallArgs&) {
  return Outcome::value_of(collect_feedback_system_info(system_machine()));
}

Outcome send_feedback(App&, const CallArgs& args) {
  const nlohmann::json& input = args.value("input");
  if (auto shape = input_shape_error_feedback(input))
    return Outcome::fail("invalid args `input` for command `send_feedback`: " + *shape);
  if (auto refusal = feedback_delivery_task(input)) return Outcome::fail(std::move(*refusal));
  return Outcome::null();
}

}  // namespace vl
