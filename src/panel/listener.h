#pragma once
// The panel service's HTTP frame: the accept loop, one thread per connection, the request
// reader with its limits and deadlines, the origin, host and token checks, and the response
// writer. The router (router.cpp) answers what passes.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vl {

struct App;

using PanelClock = std::chrono::steady_clock;

// One request as read from the socket.
struct PanelRequest {
  std::string method;                          // exactly as received
  std::string target;                          // path and optional query, undecoded
  std::map<std::string, std::string> headers;  // names trimmed and lower-cased; the later line wins
  std::string body;                            // exactly Content-Length bytes
};

// The router's answer: success (status and JSON value, members in ascending key order) or
// failure (status and message, written as {"error": message}).
struct PanelReply {
  uint16_t status = 200;
  bool ok = true;
  nlohmann::json value;
  std::string message;
  static PanelReply success(uint16_t status, nlohmann::json value) { return {status, true, std::move(value), {}}; }
  static PanelReply failure(uint16_t status, std::string message) { return {status, false, {}, std::move(message)}; }
};

// What a start hands to its loop thread (which owns it).
struct PanelServiceContext {
  int listener = -1;            // TCP, bound to 127.0.0.1, non-blocking
  std::string token;            // 64 lower-case hex digits
  std::string discovery_file;   // premiere-panel-service.json
  uint64_t generation = 0;      // the service generation this start produced
  App* app = nullptr;
};

inline constexpr uint32_t kPanelMaxInFlight = 16;
inline constexpr const char* kPanelApiThreadName = "velloran-panel-api";
inline constexpr const char* kPanelRequestThreadName = "velloran-panel-request";

// The body of the thread "velloran-panel-api": accepts until the generation changes or accepting
// fails; closes the listening socket on return.
void panel_service_loop(PanelServiceContext context);

// Writes one response: the head as one write, the body (compact JSON) as a second; `origin` is an
// allowed Origin value to echo. Errors are ignored.
void panel_write_response(int socket, uint16_t status, const std::optional<nlohmann::json>& body,
                          const std::optional<std::string>& origin);

// The reason phrase of a status.
const char* panel_reason_phrase(uint16_t status);

// The router: answers one admitted request (router.cpp).
PanelReply panel_route_request(PanelRequest request, App& app, PanelClock::time_point deadline);

}  // namespace vl
