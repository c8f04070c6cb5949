#pragma once
// data/engines.log of the job: one line per engine-count change while a batch runs, rewritten
// at the batch's end from the change history with a summary line.
#include <string>

namespace vl {

struct RuntimeState;

// Appends "{time} · {line}" to data/engines.log of the current output folder; nothing without
// an output folder. A failure is reported on standard error only.
void append_engines_log(RuntimeState& state, const std::string& time, const std::string& line);

// The end-of-batch rewrite: every change of `engine_history` and then
// "engines: min {} · max {} · mean {:.1}" of `completion_targets`. Returns the summary line, or
// nothing for a shared or cloud job while portable paths are on. Write failures are dropped.
std::string batch_engine_log_line(const std::string& job_folder, RuntimeState& state);

}  // namespace vl
