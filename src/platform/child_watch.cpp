#include "platform/child_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vl {

ChildWatch::ChildWatch(pid_t pid) {
#ifdef SYS_pidfd_open
  fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
#endif
}

ChildWatch::~ChildWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChildWatch::wait(std::chrono::milliseconds most) const {
  if (fd_ < 0) {
    std::this_thread::sleep_for(most);
    return;
  }
  // The descriptor turns readable when the process ends. An interruption only shortens the
  // wait: the caller asks again.
  pollfd watch{fd_, POLLIN, 0};
  (void)::poll(&watch, 1, static_cast<int>(most.count()));
}

}  // namespace vl
