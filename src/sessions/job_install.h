#pragma once
// Making an opened job the loaded job of the runtime state, or merging it into the loaded one,
// and starting the background refresh of its source identities.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session_types.h"

namespace vl {

struct App;
class JobHold;

// `reply` is the job reply (read only): its rows give the job's (file, moment) pairs and the
// rows handed to the identity refresh. `hold` is this instance's hold on the job, kept while
// the job is the loaded one.
void install_opened_job(App& app, const std::string& job_folder, bool merge, std::set<std::string> sources,
                        std::vector<MomentResult> results, const nlohmann::json& reply,
                        std::shared_ptr<JobHold> hold);

// Waits until every identity refresh started by opening a job has ended, at most `timeout`;
// true when none is left running.
bool wait_identity_refreshes(std::chrono::milliseconds timeout);

}  // namespace vl
