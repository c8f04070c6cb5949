/*
 * Posts JSON over HTTPS and interprets the replies for two kinds of receiver. The support web
 * service is tried base by base until one reply parses as JSON, whatever its status. The intake
 * gets a single attempt, where a status of 400 or above is a failure and the reply must confirm
 * acceptance before a receipt is made. Both go through post_json, which uses a fresh curl handle
 * per call. The overrides are the shared mutable state, and they are read and written under
 * override_mutex.
 */
#include "diagnostics/intake.h"

#include <curl/curl.h>

#include <mutex>

#include "build_settings.h"
#include "base/result.h"
#include "base/utf8.h"
#include "core/json_text.h"

namespace vl {

namespace {

constexpr size_t kReplyCap = 10ull * 1024 * 1024;
constexpr long kConnectSeconds = 30;
constexpr long kMaxRedirects = 5;
// The intake has no overall limit; a server that stops sending for a minute is given up.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 60;

// Guards both overrides below; readers take copies, so no lock is held during a transfer.
std::mutex override_mutex;
std::optional<std::vector<std::string>> bases_override;
std::optional<std::string> ca_file_override;

std::optional<std::string> extra_ca_file() {
  std::lock_guard<std::mutex> guard(override_mutex);
  return ca_file_override;
}

void curl_ready() {
  // curl_global_init must have finished before a handle is used, and sends may start on several
  // threads, so call_once makes late callers wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpOutcome {
  bool replied = false;     // an HTTP reply arrived (for the intake: with a status below 400)
  std::string failure;      // the client's description when no usable reply arrived
  long status = 0;
  std::string body;
  bool body_too_long = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<HttpOutcome*>(user);
  size_t n = size * count;
  // A body of exactly 10 MiB is still accepted; the chunk that would pass it is not stored.
  // Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR, and the flag
  // tells post_json that the cap was the cause.
  if (out->body.size() + n > kReplyCap) {
    out->body_too_long = true;
    return 0;  // ends the transfer
  }
  out->body.append(data, n);
  return n;
}

struct PostOptions {
  long timeout_seconds = 0;   // 0: no overall limit
  bool fail_on_status = false;
};

// One POST of a JSON body on a fresh handle: https only, redirects included.
HttpOutcome post_json(const std::string& url, const std::string& body, const PostOptions& options) {
  curl_ready();
  HttpOutcome out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.failure = "the HTTP client could not be created";
    return out;
  }
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // With a limit, the whole transfer is bounded. Without one, a long upload may go on as long as
  // data moves, and only a rate below 1 byte per second for 60 seconds ends it.
  if (options.timeout_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeout_seconds);
  } else {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  }
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy this data, so body must stay alive until the transfer ends. The explicit
  // size below means the length is not found by searching for a zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Makes curl report a status of 400 or above as an error, so replied stays false and failure
  // carries curl's text. Without it such a reply counts as replied and its body is kept.
  if (options.fail_on_status) curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  auto ca = extra_ca_file();
  if (ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK) {
    out.replied = true;
  } else if (rc == CURLE_WRITE_ERROR && out.body_too_long) {
    out.replied = true;  // a reply came, too long to read
  } else {
    // The error buffer holds the more detailed text but may be left empty, hence the fallback to
    // the general text for the code.
    out.failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  }
  // The header list is still referenced by the handle during the transfer and may be freed only
  // after it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

std::optional<nlohmann::json> parse_reply(const HttpOutcome& reply) {
  // An overlong reply did arrive but is incomplete, so it is treated like one that is not JSON.
  if (!reply.replied || reply.body_too_long) return std::nullopt;
  nlohmann::json value = parse_json_or_discarded(utf8_lossy(reply.body));
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Accepts up to 96 ASCII letters, digits, "_" and "-"; an empty id passes too.
bool problem_delivery_id_ok(const std::string& id) {
  if (id.size() > 96) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Filled by position in the two delivery functions, so the order of the fields matters.
struct IntakePath {
  const char* path;
  const char* failure_prefix;
  bool strict_delivery_id;
};

Result<DeliveryReceipt> deliver_to_intake(const IntakePath& target, const std::string& body,
                                          const std::string& report_id, const IntakeConfig& config) {
  if (!intake_configured(config)) return err("Ladybug intake is not configured in this build");
  HttpOutcome reply = post_json(config.endpoint + target.path, body, PostOptions{0, true});
  if (!reply.replied) return err(std::string(target.failure_prefix) + reply.failure);
  auto value = parse_reply(reply);
  if (!value) return err("Intake confirmation was not valid JSON");
  if (!value->is_object()) return err("The intake did not confirm delivery");
  auto accepted = value->find("accepted");
  // Only a boolean true confirms delivery; a missing key, the text "true" or the number 1 does
  // not.
  if (accepted == value->end() || !accepted->is_boolean() || !accepted->get<bool>())
    return err("The intake did not confirm delivery");
  DeliveryReceipt receipt;
  // The receipt carries the id this side sent, not one read from the reply.
  receipt.report_id = report_id;
  auto id = value->find("deliveryId");
  if (id != value->end() && id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    // An id that fails the strict check is left out, yet the delivery still counts as successful,
    // because acceptance was already confirmed.
    if (!target.strict_delivery_id || problem_delivery_id_ok(text)) receipt.delivery_id = text;
  }
  return receipt;
}

}  // namespace

std::vector<std::string> web_service_bases() {
  {
    std::lock_guard<std::mutex> guard(override_mutex);
    // An override that holds an empty list is still used, which leaves post_to_web_service with no
    // base to try.
    if (bases_override) return *bases_override;
  }
  std::vector<std::string> bases;
  std::string_view rest = build::kSupportWebBases;
  // Splits the setting at line breaks and skips empty lines: "a\n\nb" gives "a" and "b". The last
  // line needs no line break, since substr with npos takes the rest.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) bases.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return bases;
}

// Both values are replaced together, so passing none for one clears it. The CA file reaches every
// post_json call, the intake's included, while the bases serve the web service.
void set_delivery_endpoints_override(std::optional<std::vector<std::string>> bases,
                                     std::optional<std::string> ca_file) {
  std::lock_guard<std::mutex> guard(override_mutex);
  bases_override = std::move(bases);
  ca_file_override = std::move(ca_file);
}

std::optional<nlohmann::json> post_to_web_service(const std::string& path, const nlohmann::json& body,
                                                  long timeout_seconds) {
  // dump() throws on text that is not valid UTF-8, so the strings in body have to be valid
  // already.
  const std::string text = body.dump();
  for (const auto& base : web_service_bases()) {
    HttpOutcome reply = post_json(base + path, text, PostOptions{timeout_seconds, false});
    // A refusal in JSON also ends the loop; the next base is tried only when this one gave no
    // readable JSON.
    if (auto value = parse_reply(reply)) return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json feature_request_json(const FeatureRequest& r) {
  nlohmann::ordered_json o;
  o["schemaVersion"] = r.schema_version;
  o["requestId"] = r.request_id;
  o["tryingToDo"] = r.trying_to_do;
  o["slowsYouDown"] = r.slows_you_down;
  o["desiredChange"] = r.desired_change;
  o["howOften"] = r.how_often;
  // The keys "email" and "compatibility" are written even without a value, as null, so the set of
  // top-level keys stays the same.
  o["email"] = r.email ? nlohmann::ordered_json(*r.email) : nlohmann::ordered_json(nullptr);
  if (r.compatibility) {
    nlohmann::ordered_json c;
    c["appVersion"] = r.compatibility->app_version;
    c["coreVersion"] = r.compatibility->core_version;
    c["cpuArch"] = r.compatibility->cpu_arch;
    o["compatibility"] = std::move(c);
  } else {
    o["compatibility"] = nullptr;
  }
  return o;
}

Result<DeliveryReceipt> feature_request_delivery_task(const FeatureRequest& request, const IntakeConfig& config) {
  return deliver_to_intake({"/v1/feature-requests", "Feature request delivery failed: ", false},
                           feature_request_json(request).dump(), request.request_id, config);
}

Result<DeliveryReceipt> deliver_problem_report(const DiagnosticEnvelope& envelope, const IntakeConfig& config) {
  return deliver_to_intake({"/v1/diagnostics", "Diagnostic delivery failed: ", true},
                           encode_diagnostic_envelope(envelope), envelope.report_id, config);
}

nlohmann::ordered_json encode_delivery_receipt(const DeliveryReceipt& receipt) {
  nlohmann::ordered_json o;
  // Can be a constant, because deliver_to_intake hands out a receipt only after the intake has
  // confirmed acceptance.
  o["accepted"] = true;
  o["deliveryId"] = receipt.delivery_id ? nlohmann::ordered_json(*receipt.delivery_id) : nlohmann::ordered_json(nullptr);
  o["reportId"] = receipt.report_id;
  return o;
}

}  // namespace vl
