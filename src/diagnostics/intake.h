#pragma once
// Delivering user messages to the maker over HTTPS: feedback to the support web service (two
// bases tried in order), feature requests and sealed problem reports to the diagnostics intake.
// Every call blocks; it runs on the blocking pool inside the sending command's task.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "diagnostics/seal.h"

namespace vl {

struct FeatureCompatibility {
  std::string app_version;
  std::string core_version;
  std::string cpu_arch;
};

struct FeatureRequest {
  uint16_t schema_version = 1;
  std::string request_id;
  std::string trying_to_do;
  std::string slows_you_down;
  std::string desired_change;
  std::string how_often;
  std::optional<std::string> email;
  std::optional<FeatureCompatibility> compatibility;
};

struct DeliveryReceipt {
  std::optional<std::string> delivery_id;
  std::string report_id;
};

// The support web service's base addresses, primary first (build settings, or a test's).
std::vector<std::string> web_service_bases();
// Test harness only: other bases and an extra trusted CA file for this process (none restores
// the build's bases and the system's trust store alone).
void set_delivery_endpoints_override(std::optional<std::vector<std::string>> bases, std::optional<std::string> ca_file);

// POSTs the body to each base + path in turn, `timeout_seconds` per attempt; the first reply
// body that parses as JSON (whatever its status), or none when no base gave one.
std::optional<nlohmann::json> post_to_web_service(const std::string& path, const nlohmann::json& body,
                                                  long timeout_seconds);

nlohmann::ordered_json feature_request_json(const FeatureRequest& request);

// One POST to the intake, which must confirm with {"accepted": true}.
Result<DeliveryReceipt> feature_request_delivery_task(const FeatureRequest& request, const IntakeConfig& config);
Result<DeliveryReceipt> deliver_problem_report(const DiagnosticEnvelope& envelope, const IntakeConfig& config);

// {"accepted": true, "deliveryId": text or null, "reportId": text}
nlohmann::ordered_json encode_delivery_receipt(const DeliveryReceipt& receipt);

}  // namespace vl
