#include "core/events.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/app.h"

namespace vl {

namespace {

using Batch = std::vector<std::pair<std::string, std::string>>;

// Events waiting for the main loop of one desktop. A channel lives exactly as long as the drain
// task posted for it: the registry only holds it weakly, so a desktop that drops its posted
// tasks (a test platform torn down early) also drops the channel, and the next emit starts a
// fresh one instead of waiting for a drain that will never run.
struct Channel {
  Batch pending;
};

std::mutex registry_mutex;  // guards the registry and every channel's pending events
std::unordered_map<platform::Desktop*, std::weak_ptr<Channel>>& registry() {
  static auto* map = new std::unordered_map<platform::Desktop*, std::weak_ptr<Channel>>();
  return *map;
}

void drain(platform::Desktop* desktop, const std::shared_ptr<Channel>& channel) {
  Batch batch;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    batch.swap(channel->pending);
    auto it = registry().find(desktop);
    if (it != registry().end() && it->second.lock() == channel) registry().erase(it);
  }
  if (batch.empty()) return;
  std::string error;
  desktop->deliver_events(batch, &error);  // a page that cannot be reached misses the events
}

}  // namespace

const char* event_name(Event event) {
  int i = static_cast<int>(event);
  if (i < 0 || i >= kEventCount) return "";
  return kEvents[i].name;
}

Status emit_event(App& app, Event event, const nlohmann::ordered_json& payload) {
  platform::Desktop* desktop = app.platform.desktop;
  if (desktop == nullptr || !desktop->has_window())
    return err(fmt::format("Velloran could not send {}: there is no window.", event_name(event)));
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::shared_ptr<Channel> fresh;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& slot = registry()[desktop];
    std::shared_ptr<Channel> channel = slot.lock();
    if (!channel) {
      fresh = std::make_shared<Channel>();
      slot = fresh;
      channel = fresh;
    }
    channel->pending.emplace_back(event_name(event), std::move(text));
  }
  // Only the emit that opened the channel posts its drain; later ones join the same batch.
  if (fresh) desktop->post_to_main([desktop, fresh] { drain(desktop, fresh); });
  return {};
}

}  // namespace vl
