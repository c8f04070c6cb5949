#pragma once
// The child side of the portability worker: one guarded file operation, result in a file.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

// Bytes read from each end of a file for its sampled fingerprint.
inline constexpr uint64_t kSampleSpan = 1048576;

// The payload of one operation ("full", "sample", "read", "read-own") on an input file.
Result<std::string> portability_payload(const std::string& operation, const std::string& input);

// The operation name under which one worker serves a list: requests come on its standard input
// as "<operation>\0<input>\0", and each answer goes to its standard output as one status byte
// (0, or the exit status a worker of its own would have ended with), the payload's length as 8
// bytes little-endian, and the payload. The end of its input ends the worker with status 0.
inline constexpr const char* kServeOperation = "serve";

// Arguments after "--velloran-portability-worker": operation, input path, result path.
// Writes the payload as the result file's whole content; 0 on success, 2 on any failure.
int run_portability_worker_child(const std::vector<std::string>& args);

}  // namespace vl
