#pragma once
// The lock that keeps preview generations one after the other: granted strictly in the order of
// arrival (a ticket lock), so a request never overtakes one that came before it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vl {

class PreviewLock {
 public:
  // Waits for this caller's turn.
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_changed_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++serving_;
    }
    turn_changed_.notify_all();
  }
  // Callers waiting or holding the lock (for tests and the state view).
  uint64_t queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace vl
