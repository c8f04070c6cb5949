#pragma once
// The sources a job knows of: what the runtime state holds for it and what its saved session
// names.
#include <set>
#include <string>

namespace vl {

struct RuntimeState;

// The "file" of every moment result, plus the "file" of every row of the job's saved session
// (its session file, else data/session.json, read under the job-file cap). A session that is
// missing, unreadable or not JSON adds nothing. Texts are kept exactly as written.
std::set<std::string> job_source_set(RuntimeState& state, const std::string& job_folder);

}  // namespace vl
