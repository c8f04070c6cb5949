// Ramp orders from the panel: validation, the queued job and its status.
#include "panel/ramp_jobs.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "base/text.h"
#include "core/runtime_state.h"
#include "mediatools/classify.h"
#include "panel/media.h"
#include "panel/panel.h"
#include "core/paths.h"
#include "timeline/rates.h"

namespace vl {

namespace {

// Takes a ramp order from request to status answer. validate_ramp_job checks the request and
// stores nothing; enqueue_ramp_job does not call it, so validate first. Enqueueing stores the full
// job in ramp_jobs and only its id in ramp_queue, each under its own lock. A status request runs
// the other way: the id is cut from the path, the job is copied out under the lock, and the copy
// becomes JSON.
constexpr std::string_view kStatusPrefix = "/v1/ramp-jobs/";

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

bool is_ramp_type(const std::string& r) { return r == "easein" || r == "easeout" || r == "easeinout" || r == "middle"; }

}  // namespace

std::optional<std::string> validate_ramp_job(const RampJobRequest& r) {
  // An empty window is refused too: in 2.0 with out 2.0 fails because out must be strictly
  // greater.
  if (!std::isfinite(r.in_seconds) || r.in_seconds < 0 || !std::isfinite(r.out_seconds) || !(r.out_seconds > r.in_seconds)) {
    return "inSeconds/outSeconds must be a finite, increasing native-source window.";
  }
  if (!absolute_media_file(r.source_path) || !is_supported_video_file(r.source_path)) {
    return "sourcePath must be an absolute path to a supported video file.";
  }
  if (r.ramps.empty() || r.ramps.size() > 4) return "ramps must contain one to four ramp types.";
  for (size_t i = 0; i < r.ramps.size(); ++i) {
    // Searches only the entries before i, so a hit means a repeat. For easein, middle, easein the
    // check at i = 2 finds index 0 and refuses; at i = 0 the range is empty and nothing can match.
    if (!is_ramp_type(r.ramps[i]) || std::find(r.ramps.begin(), r.ramps.begin() + i, r.ramps[i]) != r.ramps.begin() + i) {
      return "ramps contains an unknown or duplicate ramp type.";
    }
  }
  if (r.pace != "slow" && r.pace != "medium" && r.pace != "fast") return "pace must be slow, medium, or fast.";
  if (r.conform) {
    double fps = r.conform->fps;
    if (!positive_finite(fps)) return "conform.fps must be a supported positive frame rate.";
    StandardRate snapped = snap_frame_rate(fps);
    double value = static_cast<double>(snapped.num) / static_cast<double>(snapped.den);
    // The tolerance admits rounded decimals: 23.976 is about 0.00002 from 24000/1001. It stays
    // below the 0.024 between 23.976 and 24, so neighbouring rates are not confused.
    if (std::fabs(value - fps) > 0.02 || standard_rate_kind(snapped.num, snapped.den) == 0) {
      return "conform.fps must be one of 23.976, 24, 25, 29.97, 30, 50, 59.94, or 60.";
    }
  }
  if (!positive_finite(r.speed)) return "speed must be a positive playback factor.";
  if (r.bar_seconds && !(std::isfinite(*r.bar_seconds) && *r.bar_seconds >= 0.5 && *r.bar_seconds <= 16)) {
    return "barSeconds must be a bar length between 0.5 and 16 seconds.";
  }
  if (r.color_tag && *r.color_tag != "rec709") return "colorTag supports only \"rec709\".";
  // Trimming serves only this emptiness test. A path with a leading space keeps it and fails the
  // next check, which relies on front() having a character to read.
  if (!r.output_dir || trim_ascii_space(*r.output_dir).empty()) {
    return "outputDir is required; choose the visible Project, Job, Source, or Custom destination in the panel.";
  }
  if (r.output_dir->front() != '/') return "outputDir must be an absolute folder path.";
  if (r.clock && *r.clock != "native" && *r.clock != "interpreted") return "clock must be \"native\" or \"interpreted\".";
  // clockFps is examined only for the interpreted clock; with "native" or no clock its value is
  // not checked.
  if (r.clock && *r.clock == "interpreted" && !(r.clock_fps && positive_finite(*r.clock_fps))) {
    return "clockFps must accompany clock=\"interpreted\" as a positive frame rate.";
  }
  return std::nullopt;
}

Result<std::string> enqueue_ramp_job(RuntimeState& state, RampJobRequest request) {
  auto id = secure_random_token(16);
  if (!id) return id;
  PanelState& panel = state.panel_state;
  uint64_t number = panel.ramp_job_sequence.fetch_add(1) + 1;
  PanelRampJob job;
  job.id = *id;
  // fetch_add answers the value before the addition, hence the + 1: a counter at 41 gives P000042.
  // Numbers beyond six digits simply make the label longer.
  job.label = fmt::format("P{:06}", number);
  job.source_path = request.source_path;
  job.in_seconds = request.in_seconds;
  job.out_seconds = request.out_seconds;
  // Must come after the fields copied from request above, since the move empties it.
  job.request = std::move(request);
  {
    // The job is recorded before its id is queued, so whoever takes the id from the queue can
    // already find the record.
    auto lock = panel.ramp_jobs.lock();
    auto& jobs = panel.ramp_jobs.value;
    // Replacing an entry with the same id keeps ids unique, which lookups by id depend on.
    auto same = std::find_if(jobs.begin(), jobs.end(), [&](const PanelRampJob& j) { return j.id == job.id; });
    if (same != jobs.end()) *same = std::move(job);
    else jobs.push_back(std::move(job));
  }
  {
    auto lock = panel.ramp_queue.lock();
    panel.ramp_queue.value.push_back(*id);
  }
  return id;
}

std::string ramp_job_id_from_path(const std::string& path) {
  std::string_view rest(path);
  while (rest.starts_with(kStatusPrefix)) rest.remove_prefix(kStatusPrefix.size());
  return std::string(rest);
}

std::optional<RampJobSnapshot> ramp_job_snapshot(RuntimeState& state, const std::string& id) {
  // Held until the snapshot is copied: job points into the vector, and another thread's push_back
  // could move its elements.
  auto lock = state.panel_state.ramp_jobs.lock();
  const PanelRampJob* job = find_panel_ramp_job(state, id);
  if (!job) return std::nullopt;
  return RampJobSnapshot{job->status, job->outputs, job->error, job->notice};
}

nlohmann::json panel_ramp_job_status(const RampJobSnapshot& snapshot) {
  nlohmann::json out = {{"state", snapshot.state}, {"outputs", snapshot.outputs}};
  // error and notice are left out when unset rather than written as null.
  if (snapshot.error) out["error"] = *snapshot.error;
  if (snapshot.notice) out["notice"] = *snapshot.notice;
  return out;
}

// Takes no lock itself: the caller must hold ramp_jobs' lock for the call and for as long as it
// uses the pointer. Null when no job has the id.
PanelRampJob* find_panel_ramp_job(RuntimeState& state, const std::string& id) {
  auto& jobs = state.panel_state.ramp_jobs.value;
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const PanelRampJob& job) { return job.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

}  // namespace vl
