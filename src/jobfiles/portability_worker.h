#pragma once
// The child side of the portability worker: one guarded file operation, result in a file.
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

// The payload of one operation ("full", "sample", "read", "read-own") on an input file.
Result<std::string> portability_payload(const std::string& operation, const std::string& input);

// Arguments after "--velloran-portability-worker": operation, input path, result path.
// Writes the payload as the result file's whole content; 0 on success, 2 on any failure.
int run_portability_worker_child(const std::vector<std::string>& args);

}  // namespace vl
