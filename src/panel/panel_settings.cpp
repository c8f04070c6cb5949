// The panel service's settings file, its folders and its status record.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "app/app_paths.h"
#include "jobfiles/cloud.h"
#include "jobfiles/digest.h"
#include "jobfiles/lock.h"
#include "panel/panel.h"
#include "base/utf8.h"
#include "media/tools.h"
#include "sessions/paths.h"

namespace vl {

namespace {

constexpr const char* kSettingsFileName = "premiere-panel-service-settings.json";
constexpr const char* kDiscoveryFileName = "premiere-panel-service.json";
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

std::mutex g_starter_mutex;
PanelServiceStarter g_starter;

// Writes the bytes to a new file beside `target` (never an existing one), syncs it and renames
// it over `target`, then syncs the folder. Nothing is left behind on failure.
Status replace_file_synced(const std::string& folder, const std::string& target, const std::string& bytes) {
  static std::atomic<uint64_t> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = fmt::format("{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return err(std::strerror(errno));
  FdGuard guard{fd};
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return err(std::strerror(error));
  };
  if (!write_all_fd(fd, bytes)) return fail(errno);
  if (int e = sync_fd(fd); e != 0) return fail(e);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  (void)sync_directory(folder);  // the rename is done; a folder that cannot be synced keeps it
  return {};
}

}  // namespace

std::string panel_service_config_json(const PanelServiceConfig& config) {
  nlohmann::ordered_json doc;
  doc["enabled"] = config.enabled;
  doc["outputDir"] = config.output_dir ? nlohmann::ordered_json(*config.output_dir) : nlohmann::ordered_json(nullptr);
  return doc.dump();
}

Status write_panel_service_config(const PanelServiceConfig& config) {
  auto dir = resolve_app_support_dir();
  if (!dir) return err(dir.error());
  if (Status made = make_folders(*dir); !made) return made;
  return replace_file_synced(*dir, *dir + "/" + kSettingsFileName, panel_service_config_json(config));
}

Result<std::string> panel_discovery_file_path() {
  auto dir = resolve_app_support_dir();
  if (!dir) return dir;
  return *dir + "/" + kDiscoveryFileName;
}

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
                                                      const std::string& relink_cache) {
  PanelRampsFolders folders;
  folders.requested = requested;
  folders.effective = requested;
  if (portable_paths_enabled() && is_shared_cloud_path(requested)) {
    // Rendering into a synced folder would race the sync client and other Macs: this Mac renders
    // into a private folder named after the shared one. A local folder is used as it is and is
    // made by the ramp jobs when they write into it.
    folders.effective = relink_cache + "/panel-ramps/" + sha256_hex(canonical_or_given(requested));
    if (Status made = make_folders(folders.effective); !made) {
      return err(fmt::format("Cannot create private Panel Ramps runtime folder {}: {}", folders.effective,
                             made.error()));
    }
  }
  if (!same_path(folders.effective, folders.requested)) {
    folders.notice = fmt::format(
        "The shared/cloud Panel Ramps folder stays unchanged. Rendering uses this Mac's private runtime folder: {}",
        folders.effective);
  }
  return folders;
}

Status start_panel_service(App& app, const PanelServiceConfig& config, const PanelRampsFolders& folders) {
  PanelServiceStarter starter;
  {
    std::lock_guard<std::mutex> lock(g_starter_mutex);
    starter = g_starter;
  }
  if (starter) return starter(app, config, folders);
  return err("The Premiere panel service is not part of this build yet.");
}

void set_panel_service_starter(PanelServiceStarter starter) {
  std::lock_guard<std::mutex> lock(g_starter_mutex);
  g_starter = std::move(starter);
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
