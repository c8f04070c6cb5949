// The queue of commands waiting for the panel to poll them, and the page's request that the
// panel reload itself.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "panel/panel.h"
#include "media/tools.h"

namespace vl {

namespace {

constexpr size_t kMaxPendingCommands = 256;
constexpr int64_t kCommandLifetimeMs = 10000;

// An entry is gone once 10 whole seconds have passed since it was queued.
bool expired(const PanelCommand& entry, int64_t now_ms) { return now_ms - entry.queued_at_ms >= kCommandLifetimeMs; }

constexpr auto kRecoverWait = std::chrono::seconds(10);
constexpr auto kRecoverPoll = std::chrono::milliseconds(100);

void recover_line(std::string_view text) {
  StderrWriter err;
  print_line(err, text);
}

bool queued(App& app, uint64_t id) {
  auto lock = app.state->panel_state.lock();
  for (const auto& entry : app.state->panel_state.value.commands)
    if (entry.id == id) return true;
  return false;
}

}  // namespace

bool acknowledge_panel_command(App& app, uint64_t id) {
  auto lock = app.state->panel_state.lock();
  auto& queue = app.state->panel_state.value.commands;
  return std::erase_if(queue, [id](const PanelCommand& entry) { return entry.id == id; }) > 0;
}

Outcome recover_panel(App& app, const CallArgs&) {
  uint64_t id = enqueue_panel_command(app, nlohmann::ordered_json{{"command", "reload-panel"}});
  recover_line("panel-RECOVER: requested");
  // Wall-clock time: the wait is the user's, whatever the queue's own clock says.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kRecoverWait) {
    // Acknowledged, or pushed out of a full queue: either way the request is answered.
    if (!queued(app, id)) {
      recover_line("panel-RECOVER: acked");
      return Outcome::value_of(true);
    }
    std::this_thread::sleep_for(kRecoverPoll);
  }
  (void)acknowledge_panel_command(app, id);
  recover_line("panel-RECOVER: timeout");
  return Outcome::value_of(false);
}

uint64_t enqueue_panel_command(App& app, nlohmann::ordered_json command) {
  // The panel reads the members in ascending key order with the id and target set in them;
  // anything but an object is queued as an empty one.
  nlohmann::json sorted = command.is_object() ? nlohmann::json::parse(command.dump()) : nlohmann::json::object();
  sorted["target"] = "panel";
  int64_t now = app.platform.clock->now_ms();

  auto lock = app.state->panel_state.lock();
  PanelState& panel = app.state->panel_state.value;
  uint64_t id = panel.next_command_id++;
  sorted["id"] = id;
  auto& queue = panel.commands;
  std::erase_if(queue, [now](const PanelCommand& entry) { return expired(entry, now); });
  PanelCommand entry;
  entry.command = nlohmann::ordered_json::parse(sorted.dump());
  entry.id = id;
  entry.target = "panel";
  entry.queued_at_ms = now;
  queue.push_back(std::move(entry));
  if (queue.size() > kMaxPendingCommands)
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxPendingCommands));
  return id;
}

}  // namespace vl
