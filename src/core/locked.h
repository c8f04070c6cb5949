#pragma once
// A value behind its own mutex: the form of every locked part of the runtime state.
#include <mutex>
#include <utility>

namespace vl {

// A value behind its own mutex.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex); }
  // A copy taken under the lock.
  T snapshot() const {
    std::lock_guard<std::mutex> g(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard<std::mutex> g(mutex);
    value = std::move(v);
  }
};

}  // namespace vl
