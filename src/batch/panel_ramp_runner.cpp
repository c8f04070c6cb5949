/*
 * Takes ramp job ids from the front of the panel's queue, one at a time, and turns each into batch
 * work. Depending on the batch phase, a job is pushed onto the active batch's queue or starts a
 * batch of its own; both ways first stage the request, probe the source, convert the clock and fit
 * the window. A failure with the retry prefix leaves the id at the front for another try, while
 * any other outcome removes it.
 */
#include "batch/panel_ramp_runner.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/core.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "batch/priority.h"
#include "batch/reanalysis.h"
#include "mediatools/job_guards.h"
#include "mediatools/output_folders.h"
#include "mediatools/sidecar.h"
#include "panel/media.h"
#include "panel/panel.h"
#include "panel/ramp_jobs.h"
#include "core/time_text.h"
#include "timeline/rates.h"

namespace vl {

namespace {

using namespace std::chrono_literals;

// Must begin with the retry prefix below, as the runner loop tells a retry from a final failure by
// that text alone.
constexpr const char* kLocalBatchStarted = "PRIORITY_RETRY: a local batch started while the panel job was being prepared.";
constexpr std::string_view kRetryPrefix = "PRIORITY_RETRY:";
constexpr auto kProbeDeadline = 10s;

std::string percent_text(double speed) { return fmt::format("{:.0f}", speed * 100.0); }

// Nothing when the file cannot be examined; the job then goes on with a size of 0.
std::optional<uint64_t> source_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Probe, clock, window, fresh staging folder and its job folders: what both hand-overs share.
struct PreparedJob {
  RampJobRequest request;
  MediaClassification media;
  std::string staging;
};

// The order matters: the clock conversion needs the probed frame rate, and the window can be
// compared with the duration only once it is in native seconds. The staging folder is reset last,
// so a request refused by these checks leaves it alone.
Result<PreparedJob> prepare_staged(RuntimeState& state, const std::string& id, const RampJobRequest& staged,
                                   const std::string& probe) {
  auto probed = panel_media_info(probe, staged.source_path, PanelClock::now() + kProbeDeadline);
  if (auto* failure = std::get_if<PanelFailure>(&probed)) return err(failure->message);
  MediaClassification media = std::move(std::get<MediaClassification>(probed));
  auto clocked = interpret_clock(staged, media.fps);
  if (!clocked) return err(clocked.error());
  auto fitted = fit_window_to_source(std::move(*clocked), media);
  if (!fitted) return err(fitted.error());
  auto staging = reset_panel_ramp_staging(state, id, *fitted);
  if (!staging) return err(staging.error());
  if (auto folders = ensure_job_folders(*staging); !folders) return err(folders.error());
  return PreparedJob{std::move(*fitted), std::move(media), std::move(*staging)};
}

std::optional<std::string> prepare_for_active_batch(App& app, const std::string& id) {
  RuntimeState& state = *app.state;
  // Created before the phase check and kept until after the push, so it spans the whole hand-over.
  PriorityPreparation preparing(state);
  if (!accepts_priority_work(state.batch_phase.load())) return std::string(kPriorityRetry);
  auto base = relink_cache_dir();
  if (!base) return base.error();
  auto staged = stage_panel_ramp(state, id, *base);
  if (!staged) return staged.error();
  std::optional<BatchTools> tools = state.batch_tools.snapshot();
  if (!tools) return std::string("Batch tools unavailable.");
  auto prepared = prepare_staged(state, id, *staged, tools->probe);
  if (!prepared) return prepared.error();
  const std::optional<uint64_t> size = source_size(prepared->request.source_path);
  BatchSettings settings = panel_ramp_batch_settings(prepared->request, prepared->staging);
  const uint64_t seq = take_priority_seq(state);

  ClipJob job;
  job.settings = std::move(settings);
  job.source = prepared->request.source_path;
  job.media = std::move(prepared->media);
  job.source_size = size.value_or(0);
  job.panel_ramp_id = id;
  job.sequence = seq + 900;

  auto queue = state.batch_queue.lock();
  // Checked again under the queue lock, because the probe may have taken seconds and the batch may
  // have moved on. The retry text sends the job back to the loop, which reads the phase afresh.
  if (!accepts_priority_work(state.batch_phase.load())) return std::string(kPriorityRetry);
  state.batch_queue.value.push_back(std::move(job));
  return std::nullopt;
}

std::optional<std::string> prepare_as_new_batch(App& app, const std::string& id) {
  RuntimeState& state = *app.state;
  auto base = relink_cache_dir();
  if (!base) return base.error();
  auto staged = stage_panel_ramp(state, id, *base);
  if (!staged) return staged.error();
  auto probe = resolve_sidecar_tool(app, "vl-probe");
  if (!probe) return probe.error();
  auto prepared = prepare_staged(state, id, *staged, *probe);
  if (!prepared) return prepared.error();
  BatchStartRequest start;
  start.settings = panel_ramp_batch_settings(prepared->request, prepared->staging);
  start.paths = {prepared->request.source_path};
  start.panel_ramp_id = id;
  auto summary = ensure_batch(app, std::move(start));
  if (summary) return std::nullopt;
  // Recognised by its wording: if ensure_batch phrased this differently, a job that only has to
  // wait would fail for good.
  if (summary.error().find("batch is already active") != std::string::npos) return std::string(kLocalBatchStarted);
  return summary.error();
}

}  // namespace

// Settles how the speed is reached: by plain playback, by the conform, or by a speed factor above
// 1.
Result<RampJobRequest> interpret_clock(RampJobRequest request, double native_fps) {
  if (request.clock && *request.clock == "interpreted") {
    if (!(native_fps > 0)) return err("Cannot resolve the native frame rate of this source.");
    // Scales the window by the ratio of the rates: with a 24 fps clock on a 120 fps source the
    // factor is 0.2, so an in point of 10 s becomes 2 s. A missing clock rate gives 0 and is
    // refused below.
    double factor = request.clock_fps.value_or(0.0) / native_fps;
    if (!std::isfinite(factor) || !(factor > 0)) return err("Invalid interpreted clock conversion.");
    request.in_seconds *= factor;
    request.out_seconds *= factor;
    // Keeps a second pass over the same request from scaling the window again.
    request.clock = "native";
  }
  request.speed_factor = 1.0;
  // A zero or negative speed is treated as normal speed.
  const double speed = request.speed > 0 ? request.speed : 1.0;
  if (std::fabs(speed - 1.0) <= 0.001) return request;
  if (request.conform) {
    const double conform = request.conform->fps;
    const double ratio = conform > 0 ? native_fps / conform : 1.0;
    // Here the speed just undoes the conform: 60 fps conformed to 24 is 2.5 times slower, and a
    // speed of 2.5 cancels that. The conform is dropped and the factor stays 1.0.
    if (std::fabs(speed - ratio) < 0.02) {
      request.conform.reset();
      return request;
    }
    if (speed <= 1.0) {
      return err(fmt::format(
          "This clip's {}% speed is slower than its conform \u2014 use footage interpretation for deeper slow motion.",
          percent_text(speed)));
    }
  } else if (speed <= 1.0) {
    return err(fmt::format(
        "This clip's {}% slow-down isn't a conform to this timeline's rate \u2014 use footage interpretation for slow "
        "motion.",
        percent_text(speed)));
  }
  request.speed_factor = speed;
  // Exactly 32.0, shown as 3200%, still passes.
  if (speed > 32.0) {
    return err(fmt::format("This clip's {}% speed is beyond the supported 3200% ceiling.", percent_text(speed)));
  }
  return request;
}

Result<RampJobRequest> fit_window_to_source(RampJobRequest request, const MediaClassification& probe) {
  const double duration = probe.duration_seconds;
  const double frame = probe.fps > 0 ? 1.0 / probe.fps : 0.0;
  if (request.out_seconds > duration + 0.001) {
    // At 25 fps and a 10 s source, an out point of 10.03 is pulled back to 10, while 10.05 is
    // refused. With an unknown rate the frame allowance is 0, so anything more than 1 ms over is
    // refused.
    if (request.out_seconds > duration + frame + 0.001) {
      return err(fmt::format("outSeconds exceeds the source duration ({:.3f}s).", duration));
    }
    request.out_seconds = duration;
  }
  // Tested after the clipping, which can itself empty a window that began in the last frame.
  if (request.in_seconds >= request.out_seconds) return err("The clip's window is empty after fitting it to the source.");
  return request;
}

// Expects a request that has been through the clock and window steps, since the range and speed
// factor are copied unchecked. Fields not set here keep the batch defaults.
BatchSettings panel_ramp_batch_settings(const RampJobRequest& prepared, const std::string& staging_folder) {
  BatchSettings s = default_batch_settings();
  s.workers = StoredWorkers{false, 1};
  s.pick = PickRange{prepared.in_seconds, prepared.out_seconds};
  s.bar_seconds = prepared.bar_seconds;
  s.output_mode = "renders";
  // True exactly when no conform is left, including one that interpret_clock dropped; only
  // otherwise is a conform rate written.
  s.media_original = !prepared.conform.has_value();
  if (prepared.conform) {
    StandardRate rate = snap_frame_rate(prepared.conform->fps);
    s.conform_fps = frame_rate_text(rate.num, static_cast<uint64_t>(rate.den));
  }
  s.stabilization = prepared.stabilize ? "on" : "off";
  s.codec = prepared.source_codec ? "source" : "prores";
  s.moments = "single";
  s.ramps = prepared.ramps;
  s.ramp_pace = prepared.pace;
  s.output_layout = "mirror";
  s.color_tag = prepared.color_tag;
  s.output_dir = staging_folder;
  s.play_stride = prepared.speed_factor;
  s.ramp_as_is = false;
  s.force_stabilize = prepared.stabilize;
  s.trims_first = false;
  s.reverse_play = prepared.reversed;
  return s;
}

// Any phase that does not accept priority work leads to a new batch, so the loop lets only idle
// through besides the accepting ones.
std::optional<std::string> prepare_panel_ramp_job(App& app, const std::string& id, uint8_t phase) {
  if (accepts_priority_work(phase)) return prepare_for_active_batch(app, id);
  return prepare_as_new_batch(app, id);
}

void run_panel_ramp_job(App& app) {
  RuntimeState& state = *app.state;
  PanelState& panel = state.panel_state;
  for (;;) {
    std::optional<std::string> front;
    {
      auto guard = panel.ramp_queue.lock();
      // Copied, not removed: the id stays at the front while it is prepared, and a retry needs no
      // putting back.
      if (!panel.ramp_queue.value.empty()) front = panel.ramp_queue.value.front();
    }
    if (!front) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const uint8_t phase = state.batch_phase.load();
    // In a phase that is neither idle nor open to priority work, the job waits for the next look.
    if (phase != static_cast<uint8_t>(BatchPhase::idle) && !accepts_priority_work(phase)) {
      std::this_thread::sleep_for(80ms);
      continue;
    }
    std::optional<std::string> failure = prepare_panel_ramp_job(app, *front, phase);
    if (failure && failure->starts_with(kRetryPrefix)) {
      std::this_thread::sleep_for(80ms);
      continue;
    }
    {
      auto guard = panel.ramp_queue.lock();
      auto& queue = panel.ramp_queue.value;
      // The queue was unlocked during preparation, so the front is compared again before popping,
      // lest another job be lost.
      if (!queue.empty() && queue.front() == *front) queue.pop_front();
    }
    // Only failures are published here; a job handed over successfully is not reported at this
    // point.
    if (failure) publish_panel_ramp(state, *front, false, failure);
  }
}

void spawn_panel_ramp_runner(App& app) {
  // The atomic exchange lets just one caller through, even when two arrive together.
  if (app.state->panel_ramp_runner_started.exchange(true)) return;
  // The detached thread keeps a reference to the app and its loop has no exit, so the app must
  // live as long as the process.
  std::thread([&app] { run_panel_ramp_job(app); }).detach();
}

}  // namespace vl
