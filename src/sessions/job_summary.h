#pragma once
// How big a saved job is, told without opening it: its distinct sources and their recorded
// sizes, for the page to show while a reopen runs.
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "base/result.h"

namespace vl {

// {name, clipCount, sourceBytes} from the job's session file, else its manifest; one sentence
// otherwise. Reads one file of at most 16 MiB and changes nothing.
Result<nlohmann::ordered_json> job_summary_task(const std::string& path);

// reopen_job_summary {path}
Outcome reopen_job_summary(App& app, const CallArgs& args);

}  // namespace vl
