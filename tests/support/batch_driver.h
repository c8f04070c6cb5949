#pragma once
// Helpers for batches run through the test driver: a pump for the driver's clock and waits for
// events by name and count.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver.h"

namespace vltest {

// The driver's clock moves only when told. A running batch's governor and idle sleeps follow
// it, so while a batch runs the clock is moved on in 100 ms steps.
class ClockPump {
 public:
  explicit ClockPump(Driver& driver);
  ~ClockPump();
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool is_event(const nlohmann::json& note, const std::string& name);

// Waits until `count` events of that name have arrived, at most `minutes`.
bool wait_events(Driver& driver, const std::string& name, size_t count, int minutes = 6);

// The events of interest, by name, in arrival order (whole notes: {"event":…, "payload":…}).
std::vector<nlohmann::json> events_named(const Driver& driver, const std::vector<std::string>& names);

}  // namespace vltest
