#pragma once
// The parent side of the portability worker: one guarded file operation in a short-lived copy of
// our own executable, under a deadline, killed with its whole process group when it passes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

inline constexpr std::chrono::seconds kJobFileReadDeadline{8};
// Fingerprints: the sampled one, the whole-file hash of the caches and of a moved source.
inline constexpr std::chrono::seconds kSampledFingerprintDeadline{8};
inline constexpr std::chrono::seconds kFullHashDeadline{30};
inline constexpr std::chrono::seconds kMovedSourceHashDeadline{120};

// A fresh result-file path in the private temporary folder:
// "velloran-portability-<pid>-<24 hex>.tmp" (nothing is created).
std::string worker_result_path();

// The system's reason alone from a start failure of spawn_tool (which names the program first).
std::string start_failure_reason(const std::string& program, const std::string& error);

// Waits for a child that leads its own process group under the deadline (polling every 15 ms);
// at the deadline kills the group and waits up to 2 s more. Messages name the operation.
Status reap_worker(const std::string& operation, pid_t pid, std::chrono::nanoseconds deadline);

// Runs "full", "sample", "read" or "read-own" on the input and returns the result bytes.
Result<std::string> run_portability_worker(const std::string& operation, const std::string& input,
                                           std::chrono::nanoseconds deadline);

// "read" / "read-own" with the 8-second deadline; errors as "{path}: {message}".
Result<std::string> read_job_file_via_worker(const std::string& path);
Result<std::string> read_own_file_via_worker(const std::string& path);

// One item of a list handed to the worker.
struct PortabilityItem {
  std::string operation;
  std::string input;
  std::chrono::nanoseconds deadline{};
};

// One worker process that serves many operations in turn, each under its own deadline and with
// the same answers and messages as a worker of its own. A worker that times out is killed with
// its group; the next operation starts a fresh one. Not shared between threads.
class PortabilityWorkerSession {
 public:
  PortabilityWorkerSession() = default;
  ~PortabilityWorkerSession();
  PortabilityWorkerSession(const PortabilityWorkerSession&) = delete;
  PortabilityWorkerSession& operator=(const PortabilityWorkerSession&) = delete;

  Result<std::string> run(const std::string& operation, const std::string& input, std::chrono::nanoseconds deadline);
  // run() for every item in turn, the requests sent ahead of the answers.
  std::vector<Result<std::string>> run_many(const std::vector<PortabilityItem>& items);
  // How many worker processes this session has started.
  int started() const { return started_; }

 private:
  Status start(const std::string& operation);
  void stop();
  bool send_request(const std::string& operation, const std::string& input);
  Result<std::string> receive_answer(const std::string& operation, std::chrono::nanoseconds deadline);
  pid_t pid_ = -1;
  int fd_ = -1;
  int started_ = 0;
};

// While one lives, every portability operation of this thread (run_portability_worker and the
// front-ends below) goes through one session instead of a worker per operation. Scopes nest; the
// outermost one owns the session.
class PortabilityWorkerScope {
 public:
  PortabilityWorkerScope();
  ~PortabilityWorkerScope();
  PortabilityWorkerScope(const PortabilityWorkerScope&) = delete;
  PortabilityWorkerScope& operator=(const PortabilityWorkerScope&) = delete;

 private:
  std::unique_ptr<PortabilityWorkerSession> owned_;
};

// Runs the items across up to `workers` worker processes (each serving many items) and answers
// per item, in the items' order, with what run_portability_worker answers for it.
std::vector<Result<std::string>> run_portability_worker_list(const std::vector<PortabilityItem>& items,
                                                             int workers = 4);

// While one lives, the listed operations have been run side by side ahead of time, and this
// thread's run_portability_worker takes an item's answer from there (once) instead of running it,
// as long as the file has not changed since (same device, inode, size and modification time).
class PortabilityAnswersAhead {
 public:
  explicit PortabilityAnswersAhead(const std::vector<PortabilityItem>& items, int workers = 4);
  ~PortabilityAnswersAhead();
  PortabilityAnswersAhead(const PortabilityAnswersAhead&) = delete;
  PortabilityAnswersAhead& operator=(const PortabilityAnswersAhead&) = delete;

  // The stored answer for the operation on the input, taken out; none when there is none or
  // the file changed.
  std::optional<Result<std::string>> take(const std::string& operation, const std::string& input);

 private:
  struct Answer;
  std::map<std::string, Answer> answers_;
  PortabilityAnswersAhead* outer_ = nullptr;
};

enum class FingerprintKind { full, sampled };
// The full SHA-256 or the sampled fingerprint of a file (refusing cloud placeholders).
Result<std::string> fingerprint_via_worker(const std::string& path, FingerprintKind kind,
                                           std::chrono::nanoseconds deadline);

}  // namespace vl
