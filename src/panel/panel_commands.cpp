// The queue of commands waiting for the panel to poll them.
#include "app/app.h"
#include "panel/panel.h"

namespace vl {

namespace {

constexpr size_t kMaxPendingCommands = 256;
constexpr int64_t kCommandLifetimeMs = 10000;

// An entry is gone once 10 whole seconds have passed since it was queued.
bool expired(const PanelCommand& entry, int64_t now_ms) { return now_ms - entry.queued_at_ms >= kCommandLifetimeMs; }

}  // namespace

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
