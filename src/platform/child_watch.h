#pragma once
// A watch on a child process's end, so that a waiter wakes the moment it ends instead of at its
// next poll. Nothing is reaped: the caller still collects the status.
#include <sys/types.h>

#include <chrono>

namespace vl {

class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Sleeps until the child has ended or `most` has passed (the whole `most` where the system
  // offers no watch).
  void wait(std::chrono::milliseconds most) const;

  // Whether the system offers the watch (a wait then ends as soon as the child does).
  bool watches() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vl
