// The panel service's settings file, its folders and its status record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "core/app.h"
#include "core/app_paths.h"
#include "jobfiles/cloud.h"
#include "jobfiles/digest.h"
#include "jobfiles/lock.h"
#include "panel/listener.h"
#include "panel/panel.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/files.h"
#include "base/result.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/set_aside.h"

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
  // The parser takes a NUL byte for the end of its input: a file with a zeroed tail is damaged.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return std::nullopt;
  nlohmann::json doc = parse_json_or_discarded(text);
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

// Writes the bytes into the freshly created temporary `fd`, syncs it, sets `mode` when given and
// renames it over `target`; on any failure the temporary file is removed. Closes `fd`.
// The discovery file holds the live token: the temporary file is made private before a byte goes
// into it (never through a link left at its name), synced and renamed into place; on any failure
// it is removed again.
Status write_discovery_file(const std::string& path, const std::string& bytes) {
  const std::string temporary = path.substr(0, path.size() - std::string_view("json").size()) + "json.tmp";
  (void)::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::strerror(errno));
  return fill_and_rename(fd, temporary, path, bytes, 0600);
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

Result<PanelServiceConfig> read_panel_service_config_at(const std::string& path) {
  // Nothing at the path is a first start: the defaults. Anything else that is there must be a
  // settings file; only a regular file of sensible size is read (a FIFO or a folder in its place
  // cannot hold start-up up).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PanelServiceConfig{};
  auto text = read_regular_file(path, kSettingsFileCap, true);
  if (!text) return err("it could not be read as a settings file");
  auto config = parse_settings(*text);
  if (!config) return err("it is not valid settings JSON");
  return *config;
}

Result<PanelServiceConfig> read_panel_service_config() {
  auto dir = resolve_app_support_dir();
  if (!dir) return PanelServiceConfig{};
  return read_panel_service_config_at(*dir + "/" + kSettingsFileName);
}

std::string set_damaged_panel_settings_aside(const std::string& reason) {
  constexpr const char* kStaysOff = "the Premiere panel service stays off until you switch it on";
  auto dir = resolve_app_support_dir();
  if (!dir) return fmt::format("The Premiere panel service settings were damaged ({}); {}.", reason, kStaysOff);
  const std::string path = *dir + "/" + kSettingsFileName;
  auto aside = set_damaged_file_aside(path, damaged_stamp());
  if (!aside) {
    return fmt::format("The Premiere panel service settings were damaged ({}) and could not be set aside ({}); {}.",
                       reason, aside.error(), kStaysOff);
  }
  // The service stays off at the next start too, until the user decides: a fresh file says so.
  Status written = write_panel_service_config(PanelServiceConfig{false, std::nullopt});
  const std::string kept = file_name_of(*aside).value_or(*aside);
  if (!written) {
    return fmt::format("The Premiere panel service settings were damaged ({}) and kept as {}, and new ones could not be "
                       "written ({}); {}.", reason, kept, written.error(), kStaysOff);
  }
  return fmt::format("The Premiere panel service settings were damaged ({}) and kept as {}; {}.", reason, kept, kStaysOff);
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

Result<std::string> secure_random_token(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (size_t done = 0; done < n;) {
    size_t part = std::min<size_t>(256, n - done);
    if (::getentropy(bytes.data() + done, part) != 0) {
      return err(fmt::format("Secure random token unavailable: {}", std::strerror(errno)));
    }
    done += part;
  }
  return hex_text(bytes.data(), bytes.size());
}

Status spawn_panel_service_thread(PanelServiceContext context) {
  try {
    std::thread(panel_service_loop, std::move(context)).detach();
  } catch (const std::system_error& e) {
    return err(e.code().message());
  }
  return {};
}

Status start_panel_service(App& app, const PanelRampsFolders& folders) {
  PanelState& panel = app.state->panel_state;
  const uint64_t generation = panel.service_generation.fetch_add(1) + 1;
  panel.last_panel_contact.set(std::nullopt);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(fmt::format("Panel service could not bind: {}", std::strerror(errno)));
  FdGuard listener{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return err(fmt::format("Panel service could not bind: {}", std::strerror(errno)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return err(std::strerror(errno));
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return err(std::strerror(errno));
  const uint16_t port = ntohs(local.sin_port);

  auto token = secure_random_token(32);
  if (!token) return err(token.error());
  auto support = resolve_app_support_dir();
  if (!support) return err(support.error());
  const std::string discovery = *support + "/" + kDiscoveryFileName;

  nlohmann::json document = {{"app", "Velloran"},   {"appVersion", VL_APP_VERSION}, {"host", "127.0.0.1"},
                             {"pid", ::getpid()},   {"port", port},                {"token", *token},
                             {"version", 1}};
  if (Status made = make_folders(*support); !made) return made;
  if (Status written = write_discovery_file(discovery, document.dump(2)); !written) return written;

  {
    auto lock = panel.panel_status.lock();
    PanelServiceStatus& status = panel.panel_status.value;
    status.requested_folder = folders.requested;
    status.effective_folder = folders.effective;
    status.notice = folders.notice;
    status.discovery_file = discovery;
    status.error.reset();
    status.port = port;
    status.enabled = true;
  }

  PanelServiceContext context;
  context.listener = listener.fd;
  context.token = *token;
  context.discovery_file = discovery;
  context.generation = generation;
  context.app = &app;
  listener.fd = -1;  // the loop owns it now
  if (Status spawned = spawn_panel_service_thread(context); !spawned) {
    ::close(context.listener);
    // Nothing serves behind this port: the status and the discovery file must not say otherwise.
    {
      auto lock = panel.panel_status.lock();
      panel.panel_status.value.port.reset();
      panel.panel_status.value.discovery_file.reset();
    }
    (void)::unlink(discovery.c_str());
    return spawned;
  }
  return {};
}

void stop_panel_service(App& app, const PanelRampsFolders& folders) {
  PanelState& panel = app.state->panel_state;
  panel.service_generation.fetch_add(1);  // the loop sees the change and stops
  panel.last_panel_contact.set(std::nullopt);
  // A discovery file that cannot be removed is left; no service answers behind it.
  if (auto discovery = panel_discovery_file_path()) (void)::unlink(discovery->c_str());
  auto lock = panel.panel_status.lock();
  PanelServiceStatus& status = panel.panel_status.value;
  status.requested_folder = folders.requested;
  status.effective_folder = folders.effective;
  // A service switched off renders nothing, so it has no redirect to tell about.
  status.notice.reset();
  status.discovery_file.reset();
  status.error.reset();
  status.port.reset();
  status.enabled = false;
}

void record_panel_without_service(App& app, bool enabled, const PanelRampsFolders& folders,
                                  const std::optional<std::string>& error) {
  auto lock = app.state->panel_state.panel_status.lock();
  PanelServiceStatus& status = app.state->panel_state.panel_status.value;
  status.requested_folder = folders.requested;
  status.effective_folder = folders.effective;
  // A service switched off renders nothing, so it has no redirect to tell about.
  status.notice = enabled ? folders.notice : std::nullopt;
  status.discovery_file.reset();
  status.error = error;
  status.port.reset();
  status.enabled = enabled;
}

void record_panel_folders(App& app, const PanelRampsFolders& folders) {
  auto lock = app.state->panel_state.panel_status.lock();
  PanelServiceStatus& status = app.state->panel_state.panel_status.value;
  status.requested_folder = folders.requested;
  status.effective_folder = folders.effective;
  status.notice = folders.notice;
}

PanelStatus panel_status_snapshot(RuntimeState& state) {
  PanelStatus out;
  {
    auto lock = state.panel_state.panel_status.lock();
    const PanelServiceStatus& status = state.panel_state.panel_status.value;
    out.enabled = status.enabled;
    out.port = status.port;
    out.discovery_file = status.discovery_file;
    out.output_dir = status.requested_folder;
    out.notice = status.notice;
    out.error = status.error;
  }
  out.running = out.port.has_value();
  if (out.running) {
    // A panel counts as connected for 15 s after its last authorised request (15.000 s included).
    auto contact = state.panel_state.last_panel_contact.snapshot();
    out.connected = contact && std::chrono::steady_clock::now() - *contact <= std::chrono::seconds(15);
  }
  return out;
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
