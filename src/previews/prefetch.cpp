/*
 * Fills the preview cache in the background, first with short windows and then with whole files.
 * prefetch_proxies checks the paths, takes a new generation number and hands the work to a
 * blocking task. The worker passes prefetch_gate before each encode, so it stops for a newer
 * request or a running batch and waits while the user needs the machine. Whole files must also fit
 * a disk budget. Progress goes out as events, ending with one marked done.
 */
#include "previews/prefetch.h"

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/working_list.h"
#include "platform/free_space.h"
#include "previews/cache.h"
#include "previews/generate.h"

namespace vl {
namespace {

using nlohmann::ordered_json;

// Stops at the maximum instead of wrapping, so a huge estimate cannot turn into a small sum that
// passes the budget.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void pause_step(App& app) {
  if (app.platform.clock) {
    app.platform.clock->sleep_ms(kPrefetchPauseMs);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPrefetchPauseMs));
  }
}

int64_t wall_ms(App& app) {
  return app.platform.clock ? app.platform.clock->wall_ms() : platform::system_clock().wall_ms();
}

void send_progress(App& app, uint64_t request_id, uint64_t completed, uint64_t total, bool full_phase, bool done) {
  ordered_json payload{{"requestId", request_id}};
  if (full_phase) payload["phase"] = "full";
  payload["completed"] = completed;
  payload["total"] = total;
  if (done) payload["done"] = true;
  (void)emit_event(app, Event::preview_prefetch_progress, payload);
}

}  // namespace

// Polls until the next encode may start or the worker has to give up. The stop conditions are read
// again after every pause, so a waiting worker still notices them. An encode already under way is
// not interrupted.
GateAnswer prefetch_gate(App& app, RuntimeState& state, uint64_t generation) {
  for (;;) {
    // A later prefetch request raises the counter, which retires every worker holding an older
    // number.
    if (state.prefetch_generation.load() != generation) return GateAnswer::stop;
    if (state.batch_running.load()) return GateAnswer::stop;
    if (state.foreground_previews_in_flight.load() != 0) {
      pause_step(app);
      continue;
    }
    uint64_t playing_since = state.preview_playing_since_ms.load();
    if (playing_since == 0) return GateAnswer::go;
    int64_t now = wall_ms(app);
    if (now < 0) {
      pause_step(app);
      continue;
    }
    // A clock that was set back gives 0 elapsed, so the hold continues. Once kPlaybackHoldMs has
    // passed since playback was reported, work resumes even if the stop was never reported.
    uint64_t elapsed = static_cast<uint64_t>(now) > playing_since ? static_cast<uint64_t>(now) - playing_since : 0;
    if (elapsed < static_cast<uint64_t>(kPlaybackHoldMs)) {
      pause_step(app);
      continue;
    }
    return GateAnswer::go;
  }
}

// Allows 241000 bytes per second plus a tenth: 60 s comes to about 15.9 MB. NaN and negative
// durations count as 0, and anything from 2^64 up, infinity included, becomes the maximum because
// casting it would be undefined.
uint64_t prefetch_estimate_bytes(double duration_s) {
  double duration = std::isnan(duration_s) || duration_s < 0 ? 0.0 : duration_s;
  double bytes = duration * 241000.0 * 1.1;
  if (!(bytes < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

bool prefetch_budget_holds(uint64_t cache_bytes, uint64_t estimate, uint64_t free_bytes) {
  return add_saturating(cache_bytes, estimate) <= kPrefetchCacheLimitBytes &&
         free_bytes >= add_saturating(estimate, kPrefetchFreeReserveBytes);
}

Status prefetch_proxies(App& app, RuntimeState& state, uint64_t request_id, std::vector<PrefetchWindowTarget> windows,
                        std::vector<PrefetchFullTarget> fulls) {
  // All paths are checked before the generation changes, so a request with one bad path starts
  // nothing and leaves an earlier prefetch running.
  for (auto& target : windows) {
    auto checked = check_working_list_path(state, target.path, true, "Preview source");
    if (!checked) return err(checked.error());
    target.path = utf8_lossy(*checked);
  }
  for (auto& target : fulls) {
    auto checked = check_working_list_path(state, target.path, true, "Preview source");
    if (!checked) return err(checked.error());
    target.path = utf8_lossy(*checked);
  }
  // fetch_add returns the previous value, so the added 1 gives this request's own number.
  uint64_t generation = state.prefetch_generation.fetch_add(1) + 1;
  std::shared_ptr<RuntimeState> shared = app.state;
  // The shared pointer keeps the state alive for the task, but app is captured by reference and
  // must outlive it.
  auto work = [&app, shared, request_id, generation, windows = std::move(windows), fulls = std::move(fulls)]() mutable {
    prefetch_proxies_worker(app, shared, request_id, generation, std::move(windows), std::move(fulls));
  };
  spawn_blocking(app, std::move(work));
  return {};
}

void prefetch_proxies_worker(App& app, std::shared_ptr<RuntimeState> state, uint64_t request_id, uint64_t generation,
                             std::vector<PrefetchWindowTarget> windows, std::vector<PrefetchFullTarget> fulls) {
  const uint64_t window_total = windows.size();
  uint64_t window_done = 0;
  bool stopped = false;
  send_progress(app, request_id, 0, window_total, false, false);
  for (const auto& target : windows) {
    if (prefetch_gate(app, *state, generation) == GateAnswer::stop) {
      stopped = true;
      break;
    }
    std::optional<PreviewWindow> window;
    // A span of zero or less asks for the whole file.
    if (target.span_s > 0) window = PreviewWindow{target.start_s, target.span_s};
    (void)generate_preview(app, *state, PreviewOrder{"source", target.path, "proxy", window, false});
    // A target counts as completed even if its preview failed; its result is discarded and the
    // next one follows.
    send_progress(app, request_id, ++window_done, window_total, false, false);
  }
  if (!stopped && !fulls.empty()) {
    const uint64_t full_total = fulls.size();
    uint64_t full_done = 0;
    send_progress(app, request_id, 0, full_total, true, false);
    for (const auto& target : fulls) {
      if (prefetch_gate(app, *state, generation) == GateAnswer::stop) break;
      auto proxies = job_cache_dir(*state, "proxies");
      if (!proxies) break;
      // Measured again for each file, since the encode before it may have enlarged the cache.
      uint64_t cache_bytes = proxies_folder_bytes(*proxies);
      auto free_bytes = platform::volume_free_bytes(*proxies);
      uint64_t estimate = prefetch_estimate_bytes(target.duration_s);
      // Unknown free space counts as none. The first file that does not fit ends the phase, even
      // if a later one is smaller.
      if (!prefetch_budget_holds(cache_bytes, estimate, free_bytes ? *free_bytes : 0)) break;
      (void)generate_preview(app, *state, PreviewOrder{"source", target.path, "proxy", std::nullopt, false});
      send_progress(app, request_id, ++full_done, full_total, true, false);
    }
  }
  // Sent after a stop as well, so the page learns that the request is over. It carries the window
  // counts, not those of the full phase.
  send_progress(app, request_id, window_done, window_total, false, true);
}

}  // namespace vl
