#include "panel/ramp_jobs.h"

#include <algorithm>

#include "app/runtime_state.h"
#include "sessions/paths.h"

namespace vl {

PanelRampJob* find_panel_ramp_job(RuntimeState& state, const std::string& id) {
  auto& jobs = state.panel_state.value.ramp_jobs;
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const PanelRampJob& job) { return job.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

void accept_staged_ramp_output(RuntimeState& state, const std::string& id, const std::string& dest) {
  // Canonicalise before taking the lock: it touches the disk.
  std::optional<std::string> staging;
  {
    auto guard = state.panel_state.lock();
    auto* job = find_panel_ramp_job(state, id);
    if (!job) return;
    staging = job->staging_dir;
  }
  bool inside = false;
  if (staging) {
    auto canonical_dest = canonical_path(dest);
    auto canonical_staging = canonical_path(*staging);
    inside = canonical_dest && canonical_staging && path_within(*canonical_dest, *canonical_staging) &&
             *canonical_dest != *canonical_staging;
  }
  auto guard = state.panel_state.lock();
  auto* job = find_panel_ramp_job(state, id);
  if (!job) return;
  if (!inside) {
    job->error = "The engine reported a ramp outside this job's private staging directory (job " + id + ").";
    return;
  }
  if (std::find(job->outputs.begin(), job->outputs.end(), dest) == job->outputs.end()) job->outputs.push_back(dest);
}

void record_panel_ramp_event(RuntimeState& state, const std::string& id, const std::string& ramp,
                             const std::string& reason) {
  auto guard = state.panel_state.lock();
  auto* job = find_panel_ramp_job(state, id);
  if (!job) return;
  std::string note = ramp + ": " + reason;
  if (std::find(job->notes.begin(), job->notes.end(), note) == job->notes.end()) job->notes.push_back(note);
}

void publish_panel_ramp(RuntimeState& state, const std::string& id, bool success,
                        const std::optional<std::string>& message) {
  auto guard = state.panel_state.lock();
  auto* job = find_panel_ramp_job(state, id);
  if (!job) return;
  if (job->status == "done" || job->status == "failed" || job->status == "skipped" || job->status == "publishing") {
    return;
  }
  if (success) {
    job->status = "done";
  } else {
    job->status = "failed";
    job->error = message ? *message : std::string("The ramp could not be rendered.");
  }
}

}  // namespace vl
