#pragma once
// The parent side of the portability worker: one guarded file operation in a short-lived copy of
// our own executable, under a deadline, killed with its whole process group when it passes.
#include <sys/types.h>

#include <chrono>
#include <string>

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

enum class FingerprintKind { full, sampled };
// The full SHA-256 or the sampled fingerprint of a file (refusing cloud placeholders).
Result<std::string> fingerprint_via_worker(const std::string& path, FingerprintKind kind,
                                           std::chrono::nanoseconds deadline);

}  // namespace vl
