#pragma once
// A value worked out on a thread of its own while the caller goes on: a child program's run
// started before its turn. The thread is joined when the value is taken or the object goes.
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace vl {

template <class T>
class Ahead {
 public:
  Ahead() = default;
  explicit Ahead(std::function<T()> work)
      : worker_([this, w = std::move(work)] { value_.emplace(w()); }) {}
  ~Ahead() { wait(); }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Whether work was started and its value not yet taken.
  bool pending() const { return worker_.joinable() || value_.has_value(); }
  // Waits for the work and hands its value over (once).
  T take() {
    wait();
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  void wait() {
    if (worker_.joinable()) worker_.join();
  }
  std::optional<T> value_;
  std::thread worker_;
};

}  // namespace vl
