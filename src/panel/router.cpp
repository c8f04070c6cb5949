// The panel service's route table: which endpoint a request names, its request record, and the
// handler that answers it.
#include <string_view>
#include <variant>

#include "core/app.h"
#include "panel/listener.h"
#include "panel/media.h"
#include "panel/panel.h"
#include "panel/records.h"
#include "panel/routes.h"

namespace vl {

namespace {

// Also the text of the 405 answer, so a client must tell an unknown path from an unsupported
// method by the status code.
constexpr const char* kNotFound = "Endpoint not found.";
constexpr const char* kConsumerRequired = "pending-command requires consumer=panel or consumer=recovery.";

// Answers -1 for a character that is no hex digit, because 0 is a valid digit value and the caller
// needs to tell the two apart.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, then %XX escapes are decoded (a broken escape stays as it is).
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  // Plus signs go first: decoding escapes before this step would turn an escaped plus into a
  // space. With this order "a%2Bb+c" becomes "a+b c".
  for (char& c : spaced)
    if (c == '+') c = ' ';
  std::string out;
  for (size_t i = 0; i < spaced.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands.
    if (spaced[i] == '%' && i + 2 < spaced.size()) {
      int hi = hex_value(spaced[i + 1]);
      int lo = hex_value(spaced[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole escape, and decoded bytes are
        // not read again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(spaced[i]);
  }
  return out;
}

// The consumer of GET /v1/pending-command, or the 400 refusal.
std::variant<std::string, PanelReply> pending_command_consumer(const std::string& target) {
  size_t question = target.find('?');
  std::string_view query;
  if (question != std::string::npos) {
    query = std::string_view(target).substr(question + 1);
    size_t hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
  }
  size_t start = 0;
  // Equality is allowed because an empty piece can start at the very end, as after "a=1&"; the
  // last piece moves start to size + 1, which ends the loop. An empty query makes one pass and
  // finds nothing.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without "=" the whole piece is the key. Decoding precedes the comparison, so an escaped
    // spelling of the name matches too.
    std::string key = form_decode(piece.substr(0, eq));
    if (key != "consumer") continue;
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    // The first consumer key decides: "consumer=panel&consumer=x" answers panel. A bare "consumer"
    // has an empty value and is refused here, not with the message for a missing key.
    if (value != "panel" && value != "recovery") return PanelReply::failure(400, "Unknown command consumer.");
    return value;
  }
  return PanelReply::failure(400, kConsumerRequired);
}

}  // namespace

PanelReply panel_route_request(PanelRequest request, App& app, PanelClock::time_point deadline) {
  const std::string& target = request.target;
  // Without a "?" find answers npos and the whole target is the path. It is compared undecoded and
  // exactly, so "/v1/ping/" is not found.
  const std::string path = target.substr(0, target.find('?'));
  const std::string& method = request.method;
  const std::string_view body(request.body);

  if (method == "GET") {
    if (path == "/v1/ping") return panel_ping_reply();
    if (path == "/v1/recent-manifests") return panel_recent_manifests_reply(app);
    if (path == "/v1/pending-command") {
      auto consumer = pending_command_consumer(target);
      if (auto* refusal = std::get_if<PanelReply>(&consumer)) return *refusal;
      // Reached only with a checked consumer, so a refused request takes no command.
      return PanelReply::success(200, take_pending_command(app, std::get<std::string>(consumer)));
    }
    if (path.size() >= 14 && path.starts_with("/v1/ramp-jobs/")) {
      std::string id = ramp_job_id_from_path(path);
      if (id.empty()) return PanelReply::failure(404, "Ramp job not found.");
      return panel_ramp_job_status_reply(app, id);
    }
    return PanelReply::failure(404, kNotFound);
  }
  if (method == "POST") {
    if (path == "/v1/command-ack") {
      auto record = read_command_ack_request(body);
      if (!record) return PanelReply::failure(400, "Invalid command acknowledgement JSON: " + record.error());
      return PanelReply::success(200, nlohmann::json{{"acknowledged", acknowledge_panel_command(app, record->id)}});
    }
    if (path == "/v1/hotkeys") {
      auto record = read_hotkey_request(body);
      if (!record) return PanelReply::failure(400, "Invalid hotkey JSON: " + record.error());
      return panel_hotkeys_reply(app, *record);
    }
    // This handler and the project-cache one get the raw body and read it themselves; here that
    // lets the Ladybug switch be tested before the body is parsed.
    if (path == "/v1/diagnostics/context") return panel_diagnostic_context_reply(app, body);
    if (path == "/v1/project-cache-clear") return panel_project_cache_reply(app, body, true);
    if (path == "/v1/project-cache-status") return panel_project_cache_reply(app, body, false);
    if (path == "/v1/ramp-jobs") {
      auto record = read_ramp_job_request(body);
      if (!record) return PanelReply::failure(400, "Invalid ramp job JSON: " + record.error());
      return panel_ramp_job_reply(app, std::move(*record));
    }
    if (path == "/v1/thumbnail") {
      auto record = read_thumbnail_request(body);
      if (!record) return PanelReply::failure(400, "Invalid thumbnail JSON: " + record.error());
      return panel_thumbnail(*record, app, deadline);
    }
    if (path == "/v1/media-info") {
      auto record = read_media_info_request(body);
      if (!record) return PanelReply::failure(400, "Invalid media info JSON: " + record.error());
      return panel_media_info_reply(*record, app, deadline);
    }
    if (path == "/v1/song-tempo") {
      auto record = read_song_tempo_request(body);
      if (!record) return PanelReply::failure(400, "Invalid song tempo JSON: " + record.error());
      return panel_song_tempo(*record, app, deadline);
    }
    if (path == "/v1/verify-media") {
      auto record = read_verify_media_request(body);
      if (!record) return PanelReply::failure(400, "Invalid media verification JSON: " + record.error());
      return panel_verify_media_reply(*record, app, deadline);
    }
    return PanelReply::failure(404, kNotFound);
  }
  // Only methods other than GET and POST come here; a known path asked with the wrong one of those
  // two gets 404 above.
  return PanelReply::failure(405, kNotFound);
}

}  // namespace vl
