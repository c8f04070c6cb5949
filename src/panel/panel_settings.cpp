// The panel service's settings file, its folders and its status record.
#include <set>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "app/app_paths.h"
#include "panel/panel.h"
#include "base/utf8.h"
#include "media/tools.h"

namespace vl {

namespace {

constexpr const char* kSettingsFileName = "premiere-panel-service-settings.json";
// The file holds two members; anything near this size is not ours.
constexpr uint64_t kSettingsFileCap = 64 * 1024;

// Refuses a document in which an object names the same key twice; everything else is left to
// the parser (which also refuses text after the value).
class DuplicateKeyCheck : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override { return keys_.back().insert(key).second; }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> keys_;
};

// The settings from the file's text; none when the text is not a well-formed settings object.
std::optional<PanelServiceConfig> parse_settings(const std::string& text) {
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  PanelServiceConfig config;
  if (auto it = doc.find("enabled"); it != doc.end()) {
    if (!it->is_boolean()) return std::nullopt;
    config.enabled = it->get<bool>();
  }
  if (auto it = doc.find("outputDir"); it != doc.end()) {
    if (it->is_string()) config.output_dir = it->get<std::string>();
    else if (!it->is_null()) return std::nullopt;
  }
  return config;
}

}  // namespace

Result<std::string> resolve_app_support_dir() {
  auto dir = app_support_dir();
  if (!dir) return err(fmt::format("App support folder unavailable: {}", dir.error()));
  return dir;
}

PanelServiceConfig read_panel_service_config_at(const std::string& path) {
  // Only a regular file of sensible size is read (a FIFO or a folder in its place gives the
  // defaults and cannot hold start-up up).
  auto text = read_regular_file(path, kSettingsFileCap, true);
  if (!text) return PanelServiceConfig{};
  return parse_settings(*text).value_or(PanelServiceConfig{});
}

PanelServiceConfig read_panel_service_config() {
  auto dir = resolve_app_support_dir();
  if (!dir) return PanelServiceConfig{};
  return read_panel_service_config_at(*dir + "/" + kSettingsFileName);
}

Result<std::string> panel_ramps_folder(const std::optional<std::string>& output_dir) {
  auto support = resolve_app_support_dir();
  if (!support) return support;
  if (output_dir && !trim_unicode_space(*output_dir).empty()) return *output_dir;
  return *support + "/Panel Ramps";
}

Result<PanelRampsFolders> ensure_private_panel_ramps(const std::string& requested,
                                                      const std::string& /*relink_cache*/) {
  // A local folder is used as it is and nothing is created here; the ramp jobs make it when
  // they write into it.
  PanelRampsFolders folders;
  folders.effective = requested;
  folders.requested = requested;
  return folders;
}

Status start_panel_service(App& /*app*/, const PanelServiceConfig& /*config*/,
                           const PanelRampsFolders& /*folders*/) {
  return err("The Premiere panel service is not part of this build yet.");
}

void run_panel_ramp_job(App& /*app*/) {
  // No panel ramp jobs can arrive without the service: nothing to run.
}

PanelStatus panel_status_snapshot(RuntimeState& state) {
  PanelStatus status;
  {
    auto lock = state.panel_state.lock();
    status = state.panel_state.value.status;
  }
  // A listener is serving exactly while it has a port; no panel is connected to a service that
  // does not run.
  status.running = status.port.has_value();
  status.connected = status.running && status.connected;
  return status;
}

nlohmann::ordered_json panel_status_json(const PanelStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["running"] = status.running;
  out["port"] = status.port ? nlohmann::ordered_json(*status.port) : nlohmann::ordered_json(nullptr);
  out["discoveryFile"] = status.discovery_file ? nlohmann::ordered_json(*status.discovery_file)
                                               : nlohmann::ordered_json(nullptr);
  out["outputDir"] = status.output_dir.value_or(std::string());
  out["connected"] = status.connected;
  if (status.notice) out["notice"] = *status.notice;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace vl
