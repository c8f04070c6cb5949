// The queue of commands waiting for the panel to poll them, and the page's request that the
// panel reload itself.
#include <chrono>
#include <thread>

#include "core/app.h"
#include "base/writer.h"
#include "panel/panel.h"

namespace vl {

namespace {

constexpr size_t kMaxPendingCommands = 256;
constexpr int64_t kCommandLifetimeMs = 10000;
constexpr auto kRecoverWait = std::chrono::seconds(10);
constexpr auto kRecoverPoll = std::chrono::milliseconds(100);

// An entry is gone once 10 whole seconds have passed since it was queued.
bool expired(const PanelCommand& entry, int64_t now_ms) { return now_ms - entry.queued_at_ms >= kCommandLifetimeMs; }

void drop_expired(std::deque<PanelCommand>& queue, int64_t now_ms) {
  std::erase_if(queue, [now_ms](const PanelCommand& entry) { return expired(entry, now_ms); });
}

bool queued(App& app, uint64_t id) {
  auto& commands = app.state->panel_state.pending_commands;
  auto lock = commands.lock();
  for (const auto& entry : commands.value)
    if (entry.id == id) return true;
  return false;
}

}  // namespace

uint64_t enqueue_panel_command(App& app, nlohmann::ordered_json command) {
  PanelState& panel = app.state->panel_state;
  // The id is taken before the queue lock: racing enqueues may queue the higher id first.
  const uint64_t id = panel.next_command_id.fetch_add(1) + 1;
  PanelCommand entry;
  entry.command = command.is_object() ? std::move(command) : nlohmann::ordered_json::object();
  entry.id = id;
  entry.target = "panel";
  const int64_t now = app.platform.clock->now_ms();
  entry.queued_at_ms = now;
  auto lock = panel.pending_commands.lock();
  auto& queue = panel.pending_commands.value;
  drop_expired(queue, now);
  queue.push_back(std::move(entry));
  while (queue.size() > kMaxPendingCommands) queue.pop_front();
  return id;
}

nlohmann::json take_pending_command(App& app, const std::string& consumer) {
  PanelState& panel = app.state->panel_state;
  const int64_t now = app.platform.clock->now_ms();
  auto lock = panel.pending_commands.lock();
  auto& queue = panel.pending_commands.value;
  drop_expired(queue, now);
  for (const auto& entry : queue) {
    if (entry.target != consumer) continue;
    // Sorted members: the command's own, then "id" and "target" set in it.
    nlohmann::json reply = nlohmann::json::parse(entry.command.dump());
    reply["id"] = entry.id;
    reply["target"] = entry.target;
    return reply;
  }
  return nlohmann::json{{"command", nullptr}};
}

bool acknowledge_panel_command(App& app, uint64_t id) {
  auto& commands = app.state->panel_state.pending_commands;
  auto lock = commands.lock();
  return std::erase_if(commands.value, [id](const PanelCommand& entry) { return entry.id == id; }) > 0;
}

Outcome recover_panel(App& app, const CallArgs&) {
  uint64_t id = enqueue_panel_command(app, nlohmann::ordered_json{{"command", "reload-panel"}});
  print_stderr_line("panel-RECOVER: requested");
  // Wall-clock time: the wait is the user's, whatever the queue's own clock says.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kRecoverWait) {
    // Acknowledged, or pushed out of a full queue: either way the request is answered.
    if (!queued(app, id)) {
      print_stderr_line("panel-RECOVER: acked");
      return Outcome::value_of(true);
    }
    std::this_thread::sleep_for(kRecoverPoll);
  }
  (void)acknowledge_panel_command(app, id);
  print_stderr_line("panel-RECOVER: timeout");
  return Outcome::value_of(false);
}

}  // namespace vl
