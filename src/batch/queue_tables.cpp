/*
 * Keeps the shared bookkeeping of a batch: which jobs were taken out for skipped files, how many
 * count as completed, where a job enters the queue, and what the page and the dock are told.
 * mark_file_queue_state returns how many jobs it newly recorded, and update_batch_progress takes
 * such a count, credits it and announces it. The progress counters are atomics changed in
 * compare-exchange loops, while the tables are reached under their own locks in narrow scopes.
 * include_file_in_batch is the way back in and relies on its caller holding the queue lock.
 */
#include "batch/queue_tables.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "core/paths.h"

namespace vl {

// Works on path components and not on the raw text, so spellings that split into the same parts
// hash alike; a hash table needs that of keys PathEqual calls equal. The shifts feed the running
// value back in, which makes the order of the parts count.
size_t PathHash::operator()(std::string_view path) const {
  size_t hash = 0xcbf29ce484222325ull;
  for (std::string_view part : path_components(path)) {
    hash ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  }
  return hash;
}

bool PathEqual::operator()(std::string_view a, std::string_view b) const { return a == b || same_path(a, b); }

size_t RunningKeyHash::operator()(const RunningKey& key) const {
  size_t hash = PathHash{}(key.source);
  if (key.panel_ramp_id) hash ^= std::hash<std::string>{}(*key.panel_ramp_id) * 31 + 1;
  return hash;
}

namespace {

bool same_recorded_job(const ClipJob& a, const ClipJob& b) {
  return a.sequence == b.sequence && a.ramps_only == b.ramps_only && a.moment_label == b.moment_label;
}

}  // namespace

uint64_t mark_file_queue_state(RuntimeState& state, const std::string& path, const std::vector<ClipJob>& jobs,
                               unsigned pass) {
  if (jobs.empty()) return 0;
  uint64_t count = 0;
  {
    auto lock = state.queue_skipped.lock();
    auto& list = state.queue_skipped.value[path];
    for (const ClipJob& job : jobs) {
      if (job.panel_ramp_id) continue;
      // The search also sees jobs pushed by this same loop, so a duplicate within jobs counts
      // once.
      bool recorded = std::any_of(list.begin(), list.end(), [&](const ClipJob& r) { return same_recorded_job(r, job); });
      if (recorded) continue;
      list.push_back(job);
      ++count;
    }
  }
  // The first lock is gone by now, so the two tables are not held together. pass & 1 keeps the
  // index at 0 or 1: pass 3 goes to slot 1.
  if (count > 0) {
    auto lock = state.file_queue_state.lock();
    state.file_queue_state.value[path].skipped[pass & 1] += count;
  }
  return count;
}

uint64_t credit_batch_completed(RuntimeState& state, uint64_t n) {
  uint64_t current = state.batch_completed.load();
  while (true) {
    uint64_t total = state.batch_total.load();
    // The subtraction tests for overflow before adding. With current 8, n 5 and total 10 the sum
    // 13 is cut to 10.
    uint64_t sum = current > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : current + n;
    uint64_t next = std::min(sum, total);
    // A count already past the total (never made here) is not lowered by a credit.
    if (next < current) next = current;
    if (state.batch_completed.compare_exchange_weak(current, next)) return next;
  }
}

uint64_t withdraw_batch_completed(RuntimeState& state, uint64_t n) {
  uint64_t current = state.batch_completed.load();
  while (true) {
    uint64_t next = current > n ? current - n : 0;
    if (state.batch_completed.compare_exchange_weak(current, next)) return next;
  }
}

void update_batch_progress(App& app, const std::string& path, unsigned pass, uint64_t n) {
  RuntimeState& state = *app.state;
  if (n > 0) {
    {
      auto lock = state.file_queue_state.lock();
      state.file_queue_state.value[path].credited[pass & 1] += n;
    }
    credit_batch_completed(state, n);
  }
  // Read after the credit, so the dock and the event show it; credits from other threads may be in
  // the numbers too.
  uint64_t completed = state.batch_completed.load();
  uint64_t total = state.batch_total.load();
  set_dock_progress(app, completed, total);
  (void)emit_event(app, Event::job_skipped,
                   nlohmann::ordered_json{{"file", path}, {"completed", completed}, {"total", total}});
}

void set_dock_progress(App& app, uint64_t completed, uint64_t total) {
  platform::Desktop* desktop = app.platform.desktop;
  if (desktop == nullptr) return;
  std::optional<unsigned> percent;
  if (total > 0) {
    // min(completed, total) * 100 could overflow for huge counts; 128-bit keeps it exact.
    unsigned __int128 scaled = static_cast<unsigned __int128>(std::min(completed, total)) * 100u;
    // 2 of 3 gives 200 / 3 = 66; 5 of 4 is first cut to 4 and gives 100.
    percent = static_cast<unsigned>(scaled / total);
  }
  desktop->post_to_main([desktop, percent] {
    if (desktop->has_window()) desktop->set_progress(percent);
  });
}

bool is_job_file_skipped(RuntimeState& state, const ClipJob& job) {
  if (job.panel_ramp_id) return false;
  auto lock = state.skipped_files.lock();
  return state.skipped_files.value.count(job.source) > 0;
}

void insert_behind_own_settings_jobs(std::deque<ClipJob>& queue, ClipJob job) {
  // In a queue of two jobs with own settings and one without, the new job lands at index 2; an
  // empty queue, or one where every job has its own settings, takes it at the end.
  auto at = std::find_if(queue.begin(), queue.end(), [](const ClipJob& queued) { return !queued.settings; });
  queue.insert(at, std::move(job));
}

void include_file_in_batch(RuntimeState& state, std::deque<ClipJob>& queue, std::vector<ClipJob> jobs) {
  if (jobs.empty()) return;
  // A stable sort keeps the order within both groups and leaves the ramps-only jobs as one tail,
  // which the trims pass can cut off whole.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const ClipJob& a, const ClipJob& b) { return !a.ramps_only && b.ramps_only; });
  if (state.ramps_pass.load() == 0) {
    auto first_ramps = std::find_if(jobs.begin(), jobs.end(), [](const ClipJob& j) { return j.ramps_only; });
    {
      auto lock = state.deferred_ramps.lock();
      for (auto it = first_ramps; it != jobs.end(); ++it) state.deferred_ramps.value.push_back(std::move(*it));
    }
    // These elements were moved from above, so they must go before the loop below queues what is
    // left.
    jobs.erase(first_ramps, jobs.end());
  }
  // An insert lands in front of the first job without own settings, so such jobs go in backwards
  // to come out in order: for X, Y and a queued A, Y gives Y A, then X gives X Y A.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) insert_behind_own_settings_jobs(queue, std::move(*it));
}

void announce_engine_count(App& app, uint64_t running, uint64_t ceiling) {
  RuntimeState& state = *app.state;
  state.running_engines.store(running);
  nlohmann::ordered_json payload{{"running", running},
                                 {"target", state.engine_target.load()},
                                 {"mode", state.engines_auto.load() ? "auto" : "manual"},
                                 {"ceiling", ceiling},
                                 {"initial", false}};
  (void)emit_event(app, Event::engine_count, payload);
}

void reset_batch_runtime(App& app) {
  RuntimeState& state = *app.state;
  {
    auto lock = state.engine_children.lock();
    state.engine_children.value.clear();
  }
  {
    auto lock = state.batch_jobs.lock();
    state.batch_jobs.value.clear();
  }
  {
    auto lock = state.skip_killed.lock();
    state.skip_killed.value.clear();
  }
  state.batch_phase.store(static_cast<uint8_t>(BatchPhase::idle));
  state.running_engines.store(0);
  set_dock_progress(app, 0, 0);
}

void adopt_result_relative_dir(const std::vector<MomentResult>& results, std::vector<ClipJob>& jobs,
                               const std::string& path) {
  std::optional<std::string> canonical;
  if (auto resolved = canonical_path(path)) canonical = *resolved;
  // The same file: the same path by components, or (when the path resolves) the same
  // canonical file.
  auto same_file = [&](const std::string& other) {
    if (same_path(other, path)) return true;
    if (!canonical) return false;
    auto resolved = canonical_path(other);
    return resolved && *resolved == *canonical;
  };
  const MomentResult* found = nullptr;
  // The component match gets a full pass of its own, so a row for this very path wins even if a
  // row that reaches the same file through a link comes earlier in the list.
  for (const auto& row : results) {
    if (!row.relative_dir.empty() && same_path(row.file, path)) {
      found = &row;
      break;
    }
  }
  if (!found) {
    for (const auto& row : results) {
      if (!row.relative_dir.empty() && same_file(row.file)) {
        found = &row;
        break;
      }
    }
  }
  if (!found) return;
  for (auto& job : jobs) {
    if (same_file(job.source)) job.relative_dir = found->relative_dir;
  }
}

}  // namespace vl
