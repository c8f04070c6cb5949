/*
 * Keeps a batch under test moving and observes its events. A background thread advances the
 * driver's clock while the test thread polls the recorded notes, with a real-time limit on the
 * wait.
 */
#include "support/batch_driver.h"

#include <algorithm>
#include <chrono>

namespace vltest {

using nlohmann::json;

// The thread holds a reference to the driver, so the driver must outlive the pump. Each step adds
// 100 ms per 10 ms slept, at most ten times real speed.
ClockPump::ClockPump(Driver& driver)
    : thread_([this, &driver] {
        while (!stop_.load()) {
          driver.fn("advance_clock", {{"ms", 100}});
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

ClockPump::~ClockPump() {
  stop_.store(true);
  thread_.join();
}

bool is_event(const json& note, const std::string& name) { return note.is_object() && note.value("event", "") == name; }

bool wait_events(Driver& driver, const std::string& name, size_t count, int minutes) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  while (driver.events(name).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<json> events_named(const Driver& driver, const std::vector<std::string>& names) {
  std::vector<json> out;
  for (const auto& note : driver.notes()) {
    if (!note.is_object() || !note.contains("event")) continue;
    if (std::find(names.begin(), names.end(), note["event"].get<std::string>()) != names.end()) out.push_back(note);
  }
  return out;
}

}  // namespace vltest
