#include "jobfiles/worker_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "core/unicode_text.h"
#include "core/media_tool.h"
#include "platform/child_watch.h"
#include "platform/file_flags.h"
#include "platform/self_path.h"
#include "base/privtmp.h"
#include "media/tools.h"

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

}  // namespace

Status reap_worker(const std::string& operation, pid_t pid, std::chrono::nanoseconds deadline) {
  const auto start = Clock::now();
  const ChildWatch watch(pid);  // wakes the 15 ms poll as soon as the worker ends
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
      watch.wait(std::chrono::milliseconds(15));
      continue;
    }
    signal_process_group(pid, SIGKILL);  // the worker leads its own group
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

namespace {

Result<std::string> read_result(const std::string& operation, const std::string& path) {
  // The result name lies in our private folder; a link there is still never followed.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(errno)));
  // A result of many megabytes is read into one buffer of its size, not grown step by step.
  struct stat st {};
  std::string bytes;
  int error = 0;
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    bytes.resize(read_fully(fd.fd, bytes.data(), bytes.size(), &error));
  }
  if (error == 0) bytes += read_to_end(fd.fd, &error);  // anything past the size seen
  if (error != 0) return err(fmt::format("Could not read {} worker result: {}", operation, std::strerror(error)));
  return bytes;
}

Result<std::string> with_path(const std::string& path, Result<std::string> result) {
  if (result.ok()) return result;
  return err(fmt::format("{}: {}", path, result.error()));
}

}  // namespace

std::string start_failure_reason(const std::string& program, const std::string& error) {
  std::string lead = program + " failed to start: ";
  return error.rfind(lead, 0) == 0 ? error.substr(lead.size()) : error;
}

std::string worker_result_path() {
  return fmt::format("{}/velloran-portability-{}-{}.tmp", private_temp_dir(), ::getpid(), random_hex(12));
}

Result<std::string> run_portability_worker(const std::string& operation, const std::string& input,
                                           std::chrono::nanoseconds deadline) {
  if (is_placeholder(input)) return err("cloud placeholder is not hydrated");
  std::string result_path = worker_result_path();
  auto exe = self_executable_path();
  if (!exe.ok()) return err(fmt::format("Portability worker unavailable: {}", exe.error()));

  SpawnOptions options;
  options.new_process_group = true;
  auto pid = spawn_tool(*exe, {"--velloran-portability-worker", operation, input, result_path}, {-1, -1, -1},
                        options);
  if (!pid.ok()) return err(fmt::format("Could not start {} worker: {}", operation, start_failure_reason(*exe, pid.error())));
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
