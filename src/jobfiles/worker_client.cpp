#include "jobfiles/worker_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "jobfiles/unicode_text.h"
#include "platform/file_flags.h"
#include "platform/self_path.h"
#include "privtmp.h"
#include "tools.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;

bool is_placeholder(const std::string& path) {
  auto flags = file_flags(path);
  return flags && (*flags & kPlaceholderFlags) != 0;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// Kills the worker's own process group, never ours and never a group id that would reach
// further (0, 1 or negative).
void kill_worker_group(pid_t pgid) {
  if (pgid > 1 && pgid != ::getpgrp()) ::kill(-pgid, SIGKILL);
}

// Waits for the worker under the deadline (polling every 15 ms), then kills its group and waits
// up to 2 s more (every 10 ms).
Status reap_worker(const std::string& operation, pid_t pid, std::chrono::nanoseconds deadline) {
  const auto start = Clock::now();
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return err(fmt::format("{} worker status failed: {}", operation, std::strerror(errno)));
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return err(fmt::format("{} worker failed with {}", operation, status_text(status)));
    }
    if (Clock::now() - start < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      continue;
    }
    kill_worker_group(pid);
    const auto killed = Clock::now();
    for (;;) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return err(fmt::format("{} worker reap status failed: {}", operation, std::strerror(errno)));
      if (done == pid) {
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        return err(fmt::format("{} timed out after {}s", operation, whole));
      }
      if (Clock::now() - killed >= std::chrono::seconds(2)) {
        return err(fmt::format("{} worker did not reap within {}ms after kill", operation, 2000));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Result<std::string> read_result(const std::string& operation, const std::string& path) {
  // The result name lies in our private folder; a link there is still never followed.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(errno)));
  int error = 0;
  std::string bytes = read_to_end(fd.fd, &error);
  if (error != 0) return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(error)));
  return bytes;
}

Result<std::string> with_path(const std::string& path, Result<std::string> result) {
  if (result.ok()) return result;
  return err(fmt::format("{}: {}", path, result.error()));
}

}  // namespace

Result<std::string> run_portability_worker(const std::string& operation, const std::string& input,
                                           std::chrono::nanoseconds deadline) {
  if (is_placeholder(input)) return err("cloud placeholder is not hydrated");
  std::string result_path =
      fmt::format("{}/velloran-portability-{}-{}.tmp", private_temp_dir(), ::getpid(), random_hex(12));
  auto exe = self_executable_path();
  if (!exe.ok()) return err(fmt::format("Portability worker unavailable: {}", exe.error()));

  SpawnOptions options;
  options.new_process_group = true;
  auto pid = spawn_tool(*exe, {"--velloran-portability-worker", operation, input, result_path}, {-1, -1, -1},
                        options);
  if (!pid.ok()) {
    // spawn_tool names the program first; the caller wants the system's reason alone.
    std::string reason = pid.error();
    std::string lead = *exe + " failed to start: ";
    if (reason.rfind(lead, 0) == 0) reason.erase(0, lead.size());
    return err(fmt::format("Could not start {} worker: {}", operation, reason));
  }
  Status reaped = reap_worker(operation, *pid, deadline);
  Result<std::string> result = reaped.ok() ? read_result(operation, result_path) : Result<std::string>(err(reaped.error()));
  ::unlink(result_path.c_str());
  return result;
}

Result<std::string> read_job_file_via_worker(const std::string& path) {
  return with_path(path, run_portability_worker("read", path, kJobFileReadDeadline));
}

Result<std::string> read_own_file_via_worker(const std::string& path) {
  return with_path(path, run_portability_worker("read-own", path, kJobFileReadDeadline));
}

Result<std::string> fingerprint_via_worker(const std::string& path, FingerprintKind kind,
                                           std::chrono::nanoseconds deadline) {
  if (is_placeholder(path)) return err("cloud placeholder is not hydrated");
  const char* operation = kind == FingerprintKind::full ? "full" : "sample";
  auto digest = run_portability_worker(operation, path, deadline);
  if (!digest.ok()) return digest;
  if (!is_valid_utf8(*digest)) return err(fmt::format("{} worker returned non-UTF-8 output", operation));
  return digest;
}

}  // namespace vl
