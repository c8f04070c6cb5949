#pragma once
// Feature requests: the four answers of the page's feature tab, an optional e-mail address and,
// when asked, the app's versions and processor family, delivered to the diagnostics intake.
#include <string>

#include "core/command.h"
#include "base/result.h"

namespace vl {

namespace platform {
class Entropy;
}

// Trimmed of white space, cut to 2000 characters; "Complete all four feature questions" when
// nothing is left.
Result<std::string> clean_feature_answer(const std::string& text);

// The checks, the request and its delivery: the receipt's JSON or the sentence for the page.
Outcome send_feature_request_with(const nlohmann::json& input, platform::Entropy& entropy);

Outcome send_feature_request(App& app, const CallArgs& args);

}  // namespace vl
