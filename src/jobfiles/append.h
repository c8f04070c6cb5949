#pragma once
// Append-only job files (logs and JSON-lines records): each addition made durable before it
// returns, under the job lock.
#include <string>

#include "result.h"

namespace vl {

// Appends the bytes (whole lines) to a file inside the job folder, creating the file (never its
// folder) when missing.
Status append_job_line(const std::string& job_folder, const std::string& path, const std::string& bytes);

}  // namespace vl
