#pragma once
// The parent side of the portability worker: one guarded file operation in a short-lived copy of
// our own executable, under a deadline, killed with its whole process group when it passes.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// A worker's result file while its worker runs: ended with the process by
// end_portability_workers. Marked before the worker starts, given its process once it runs.
class WorkerResultMark {
 public:
  explicit WorkerResultMark(std::string result_path);
  ~WorkerResultMark();
  WorkerResultMark(const WorkerResultMark&) = delete;
  WorkerResultMark& operator=(const WorkerResultMark&) = delete;
  void started(pid_t pid);

 private:
  uint64_t id_;
};

// Ends the workers still running (each with its whole process group) and removes their result
// files; called as the process ends, so that no worker writes its result after we are gone.
void end_portability_workers();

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
  // run_many() for the items `claim` hands out (their indexes, in turn, until it has none),
  // each answer handed to `answer` with its index as it comes; at most `window` requests run ahead.
  void serve(const std::vector<PortabilityItem>& items, const std::function<std::optional<size_t>()>& claim,
             const std::function<void(size_t, Result<std::string>)>& answer, size_t window);
  // Starts the worker process now, so that it is ready when the first request comes; a start
  // that fails is tried again (and reported) at that request.
  void start_early();
  // Closes the worker's input without waiting: it ends once it has answered what it holds.
  void hang_up();
  // How many worker processes this session has started.
  int started() const { return started_; }

 private:
  Status start(const std::string& operation);
  void stop();
  bool send_request(const std::string& operation, const std::string& input);
  Result<std::string> receive_answer(const std::string& operation, std::chrono::nanoseconds deadline);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string inbox_;  // answer bytes read ahead of the answer being taken
  size_t inbox_at_ = 0;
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
  friend void start_spare_portability_workers(int count);
  friend class PortabilityAnswersAhead;
  // Waits until the spares' processes have been started.
  void settle_spares();
  std::unique_ptr<PortabilityWorkerSession> owned_;
  // Workers started ahead (on their own thread) for lists run side by side within the scope.
  std::vector<std::unique_ptr<PortabilityWorkerSession>> spares_;
  std::thread starting_;
};

// Within this thread's scope, starts worker processes beside the scope's own until `count` wait
// ready for a list run side by side (PortabilityAnswersAhead); their start, mostly the loading
// of our executable, then overlaps whatever the thread does meanwhile. Nothing outside a scope.
void start_spare_portability_workers(int count);

// Runs the items across up to `workers` worker processes (each serving many items, taking the
// next items of the list as it answers) and answers per item, in the items' order, with what
// run_portability_worker answers for it.
std::vector<Result<std::string>> run_portability_worker_list(const std::vector<PortabilityItem>& items,
                                                             int workers = 4);

// While one lives, the listed operations are run ahead of time in the background while this
// thread goes on, and its run_portability_worker takes an item's answer from there (once, waiting
// for it when needed) instead of running it, as long as the file has not changed since (same
// device, inode, size and modification time). This thread's own worker serves the list (until the
// thread asks that worker for anything else: what the list still holds then goes to the others,
// or is run when its turn comes), with more workers the scope's spare ones and fresh ones beside it.
class PortabilityAnswersAhead {
 public:
  explicit PortabilityAnswersAhead(const std::vector<PortabilityItem>& items, int workers = 4);
  ~PortabilityAnswersAhead();
  PortabilityAnswersAhead(const PortabilityAnswersAhead&) = delete;
  PortabilityAnswersAhead& operator=(const PortabilityAnswersAhead&) = delete;

  // The answer for the operation on the input, taken out; none when there is none or the file
  // changed.
  std::optional<Result<std::string>> take(const std::string& operation, const std::string& input);
  // Takes the thread's own worker out of this and every enclosing list (what it holds is answered
  // first), so that the thread can ask that worker itself.
  void yield_own_worker();

 private:
  struct Answers;
  std::map<std::string, size_t> index_;  // item key → its place in the answers
  std::unique_ptr<Answers> answers_;
  PortabilityAnswersAhead* outer_ = nullptr;
};

enum class FingerprintKind { full, sampled };
// The full SHA-256 or the sampled fingerprint of a file (refusing cloud placeholders).
Result<std::string> fingerprint_via_worker(const std::string& path, FingerprintKind kind,
                                           std::chrono::nanoseconds deadline);

}  // namespace vl
