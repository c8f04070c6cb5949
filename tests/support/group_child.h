#pragma once
// A sleeping process that leads its own process group: a stand-in for an engine child that
// tests can register, signal and then ask how it ended.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "core/media_tool.h"

namespace vltest {

// A sleeping process that leads its own group, standing in for an engine child.
struct GroupChild {
  pid_t pid = -1;
  GroupChild() {
    vl::SpawnOptions options;
    options.new_process_group = true;
    auto spawned = vl::spawn_tool("/bin/sleep", {"60"}, {}, options);
    EXPECT_TRUE(spawned.ok());
    if (spawned.ok()) pid = *spawned;
  }
  ~GroupChild() {
    if (pid > 0) {
      vl::signal_process_group(pid, SIGKILL);
      int status = 0;
      vl::wait_child(pid, status);
    }
  }
  // Waits for the end and answers the signal that ended it (0 when it was not a signal).
  int ended_by() {
    int status = 0;
    bool reaped = vl::wait_child(pid, status);
    pid = -1;
    return reaped && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  bool alive() const {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
};

}  // namespace vltest
