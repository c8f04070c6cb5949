#pragma once
// The parent side of the portability worker: one guarded file operation in a short-lived copy of
// our own executable, under a deadline, killed with its whole process group when it passes.
#include <chrono>
#include <string>

#include "result.h"

namespace vl {

inline constexpr std::chrono::seconds kJobFileReadDeadline{8};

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
