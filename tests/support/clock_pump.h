#pragma once
// The driver's clock moves only when told. While a batch runs, this moves it on in 100 ms steps
// from a thread of its own, so that the governor's and the runner's waits go on.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/driver.h"

namespace vltest {

class ClockPump {
 public:
  explicit ClockPump(Driver& driver)
      : thread_([this, &driver] {
          while (!stop_.load()) {
            driver.fn("advance_clock", {{"ms", 100}});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~ClockPump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vltest
