#pragma once
// Feedback: the short description of the machine that the question-and-feedback form shows and
// sends, and the sending of a message to the support web service.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"

namespace vl {

class MachineReadings;

// "hw.memsize" text → "<GiB> GB" (an unsigned decimal, optionally after one "+"); "" otherwise.
std::string ram_text_from_memsize(const std::optional<std::string>& memsize);

// {"appVersion","coreVersion","macos","model","chip","ram"}, all strings.
nlohmann::ordered_json collect_feedback_system_info(MachineReadings& machine);

// The checks and the delivery of one message; the error sentence for the page, or none.
std::optional<std::string> feedback_delivery_task(const nlohmann::json& input);

Outcome feedback_system_info(App& app, const CallArgs& args);
Outcome send_feedback(App& app, const CallArgs& args);

}  // namespace vl
