#pragma once
// What killed or failed runs left in a job folder and in the private temporary folder: unfinished
// journals and rewrite temporaries, stage files of transactions that have no journal, half
// written trims and QC re-cuts, half written preview videos, and result files of portability
// workers that no longer run. Only the app's own files are touched: known names, regular files
// owned by this user.
#include <cstddef>
#include <string>

namespace vl {

// Result files of portability workers whose process is gone, in the private temporary folder.
size_t remove_dead_worker_results();

// The job folder's leftovers, under the job lock. Called when the job is opened while nothing of
// this process works in it (no batch running, not the loaded job), so nothing removed is in use.
// Returns how many files went; failures leave the file in place.
size_t sweep_job_leftovers(const std::string& job_folder);

}  // namespace vl
