/*
 * Takes export requests into a one-place slot and writes them on a single detached thread. Callers
 * fill the slot under the monitor's mutex and wake the thread; it moves the request out, plans and
 * writes the timelines under the write lock and a hold on the job, then records the result and
 * tells the page. The slot, the busy flag and the counters change under that mutex, with waiters
 * woken afterwards. Disk work and events run outside it, so a new request can be queued while one
 * is being written.
 */
#include "sessions/exports_queue.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "jobfiles/append.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/journal.h"
#include "core/paths.h"
#include "sessions/recent_jobs_updates.h"
#include "core/time_text.h"
#include "timeline/export_write.h"
#include "timeline/refresh_timing.h"

namespace vl {

namespace {

constexpr const char* kDot = " \u00B7 ";

// Runs `use` with the application handle the monitor holds, if any; the handle's App waits in
// its destructor until `use` is done.
template <class Use>
void with_app(ExportsMonitor& monitor, Use&& use) {
  App* app = nullptr;
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    app = monitor.app;
    if (app == nullptr) return;
    // Marked before the mutex is released, so the App cannot go away between the check and the
    // call; the call itself runs unlocked and may take the monitor's mutex.
    monitor.app_in_use = app;
  }
  use(*app);
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    monitor.app_in_use = nullptr;
  }
  monitor.changed.notify_all();
}

void send_state(ExportsMonitor& monitor, const nlohmann::ordered_json& payload) {
  with_app(monitor, [&](App& app) { (void)emit_event(app, Event::exports_state, payload); });
}

struct Written {
  Status status;
  ExportPlan plan;
  std::shared_ptr<JobHold> hold;  // kept while the export's records are written after it
};

Written plan_and_write(const ExportRequest& request) {
  Written out;
  // Taken before the folder check, so a project move cannot take the folder away between the check
  // and the last write.
  std::lock_guard<std::mutex> writing(export_write_lock());
  if (!stat_is_folder(request.job_folder)) {
    out.status = err(fmt::format("{} no longer exists", request.job_folder));
    return out;
  }
  // Another instance working in the job keeps this export out of it.
  auto hold = hold_job(request.job_folder);
  if (!hold) {
    out.status = err(hold.error());
    return out;
  }
  // The hold travels out with the result: as a local it would end here, before the caller has
  // written the records that follow.
  out.hold = std::move(*hold);
  // An exception leaving the worker's thread function would end the process, so it becomes a
  // failed status here.
  try {
    out.plan = plan_exports(request.rows);
    out.status = write_exports(request.job_folder, out.plan.rows, request.settings);
  } catch (const std::exception& e) {
    out.status = err(fmt::format("The XML files could not be written: {}", e.what()));
  }
  return out;
}

// Runs for the life of the process.
void export_worker_main(std::shared_ptr<RuntimeState> state) {
  ExportsMonitor& monitor = state->exports_monitor;
  for (;;) {
    ExportRequest request;
    {
      std::unique_lock<std::mutex> lock(monitor.mutex);
      monitor.changed.wait(lock, [&] { return monitor.queued.has_value(); });
      request = std::move(*monitor.queued);
      monitor.queued.reset();
      // The slot is emptied and busy set in one locked step: a waiter that tests both never finds
      // the exports idle while this request is in hand.
      monitor.busy = true;
      ++monitor.taken;
    }
    monitor.changed.notify_all();

    TimingRecord timing = start_timing_record(request.job_folder, "XML files (background)");
    // The write itself makes data/ for its staging: whether the job keeps logs is decided first.
    const bool keeps_logs = stat_is_folder(child_path(request.job_folder, "data"));
    Written written = plan_and_write(request);
    timing_lap(timing, written.status ? "written" : "FAILED");
    // The number is recorded after a successful write, so a failed export leaves the earlier
    // record in place. The job is still held here, as `written` lives to the end of this turn of
    // the loop.
    if (written.status) {
      if (keeps_logs) (void)bump_exports_written(request.job_folder, request.seq);
      with_app(monitor, [&](App& app) { update_recent_jobs_after_export(app, request.job_folder); });
      if (keeps_logs) log_export_result(request.job_folder, written.plan);
    }
    if (keeps_logs) append_refresh_timing(std::move(timing));

    bool pending = false;
    const std::string root = canonical_or_given(request.job_folder);
    {
      std::lock_guard<std::mutex> lock(monitor.mutex);
      monitor.busy = false;
      ++monitor.finished;
      monitor.last_finished = snapshot_export_request(request);
      // Read in the same locked step that clears busy. When a newer request waits, this result is
      // not sent to the page, which hears "saved" or "failed" once no request is waiting.
      pending = monitor.queued.has_value();
    }
    monitor.changed.notify_all();
    if (pending) continue;
    if (!written.status) {
      send_state(monitor, {{"state", "failed"}, {"root", root}, {"message", written.status.error()}});
    } else {
      nlohmann::ordered_json left = nlohmann::ordered_json::array();
      for (const auto& [label, reason] : written.plan.left_out) left.push_back(label);
      send_state(monitor, {{"state", "saved"},
                       {"root", root},
                       {"list", written.plan.eligible_count},
                       {"written", written.plan.exported_count},
                       {"leftOut", std::move(left)}});
    }
  }
}

}  // namespace

std::mutex& export_write_lock() {
  static std::mutex lock;
  return lock;
}

ExportRequest snapshot_export_request(const ExportRequest& request) { return request; }

void queue_exports(const std::shared_ptr<RuntimeState>& state, const std::string& job_folder,
                   std::vector<MomentResult> rows, const BatchSettings& settings, uint64_t seq) {
  ExportsMonitor& monitor = state->exports_monitor;
  bool was_started = false;
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    monitor.queued_seq = std::max(monitor.queued_seq, seq);
    // Overwrites a waiting request: with 4 being written, queueing 5 and then 7 drops 5 and leaves
    // 7 to be written next.
    monitor.queued = ExportRequest{settings, job_folder, std::move(rows), seq};
    was_started = monitor.worker_started;
    monitor.worker_started = true;
  }
  monitor.changed.notify_all();
  const std::string root = canonical_or_given(job_folder);
  send_state(monitor, {{"state", "writing"}, {"root", root}});
  if (was_started) return;
  try {
    // The thread gets its own shared pointer to the state, which keeps the monitor alive although
    // nothing joins the thread.
    std::thread(export_worker_main, state).detach();
  } catch (const std::system_error& error) {
    {
      std::lock_guard<std::mutex> lock(monitor.mutex);
      // Cleared so that the next call tries to start the thread again; the request stays in the
      // slot.
      monitor.worker_started = false;
    }
    std::fprintf(stderr, "Velloran: export worker could not start: %s\n", error.what());
    send_state(monitor, {{"state", "failed"},
                     {"root", root},
                     {"message", fmt::format("The XML files could not be written: the export worker could not start ({}).",
                                             error.what())}});
  }
}

Status bump_exports_written(const std::string& job_folder, uint64_t seq) {
  // A job without its data folder (a bare folder of timelines) gets no record.
  if (!stat_is_folder(child_path(job_folder, "data"))) return {};
  return write_job_file(job_folder, child_path(job_folder, "data/exports-written.json"), fmt::format("{{\"seq\":{}}}\n", seq));
}

void log_export_result(const std::string& job_folder, const ExportPlan& plan) {
  if (!stat_is_folder(child_path(job_folder, "data"))) return;
  std::string line = fmt::format("{}{}XML written: {} of {} moments in the list", local_log_stamp(std::time(nullptr)), kDot,
                                 plan.exported_count, plan.eligible_count);
  for (const auto& note : plan.dedupe_notes) line += kDot + note;
  for (const auto& note : plan.clamp_notes) line += kDot + note;
  for (const auto& [label, reason] : plan.left_out) line += fmt::format("{}LEFT OUT {}: {}", kDot, label, reason);
  line += '\n';
  (void)append_job_line(job_folder, child_path(job_folder, "data/exports.log"), line);
}

std::vector<MomentResult> export_request_rows(const std::vector<MomentResult>& rows,
                                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto label = [](const std::string& moment) { return moment.empty() ? std::string("A") : moment; };
  std::map<std::pair<std::string, std::string>, const MomentResult*> first;  // (file, label) → first row
  // try_emplace keeps the earliest row of a pair; the pointers stay good because `rows` is not
  // changed while they are used.
  for (const MomentResult& row : rows) first.try_emplace({row.file, label(row.moment)}, &row);
  std::vector<MomentResult> out;
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& [clip, moment] : pairs) {
    std::pair<std::string, std::string> key{clip, label(moment)};
    auto it = first.find(key);
    // Pairs (a, "") and (a, "A") share the key (a, A), so the second one fails the insert and the
    // row is taken once, at the place of the first.
    if (it != first.end() && taken.insert(key).second) out.push_back(*it->second);
  }
  return out;
}

}  // namespace vl
