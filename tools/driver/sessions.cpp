// Sessions: the loaded job's moment results, the export queue and its locks, the identity
// refresh on open, note frames and the recent-jobs registry.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/exports_monitor.h"
#include "sessions/export_hand_off.h"
#include "sessions/exports_queue.h"
#include "sessions/job_install.h"
#include "sessions/moment_result.h"
#include "sessions/note_frames.h"
#include "sessions/open_refresh.h"
#include "sessions/recent_jobs_updates.h"

namespace vl::driver {

// {rows: [{file, moment}, …]}: the loaded job's moment results, in order.
VL_DRIVER_FN("set_moment_results", [](App& app, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("rows") || !args["rows"].is_array()) {
    return needs("set_moment_results", "rows (a list of {file, moment})");
  }
  std::vector<vl::MomentResult> results;
  for (const auto& row : args["rows"]) {
    if (!row.is_object()) return needs("set_moment_results", "rows (a list of {file, moment})");
    results.push_back(vl::moment_result_from_json(row));
  }
  app.state->moment_results.set(std::move(results));
  return Outcome::null();
});

// {ms}: answered once the session lock is held; released after ms, then the event
// "test-session-lock-released" marks the release.
VL_DRIVER_FN("hold_session_lock", [](App&, RecordingPlatform& rec, const json& args) {
  if (!args.is_object() || !args.contains("ms") || !args["ms"].is_number_unsigned()) return needs("hold_session_lock", "ms");
  auto held = std::make_shared<std::unique_lock<std::mutex>>(vl::export_queue_lock());
  int64_t ms = args["ms"].get<int64_t>();
  t_after_answer = [held, ms, &rec]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    held.reset();
    std::string error;
    (void)rec.desktop.deliver_events({{"test-session-lock-released", "null"}}, &error);
  };
  return Outcome::value_of(ordered_json{{"acquired", true}});
});

VL_DRIVER_FN("set_exports_pending", [](App& app, RecordingPlatform&, const json& args) {
  bool queued = false, busy = false;
  if (!read_bool(args, "queued", &queued) || !read_bool(args, "busy", &busy)) {
    return needs("set_exports_pending", "queued and busy (true or false)");
  }
  // Going idle can end the process at once, so that is applied once the answer is out.
  // Anything pending is applied before the answer: the next request must see it.
  auto apply = [&app, queued, busy] {
    vl::ExportsMonitor& monitor = app.state->exports_monitor;
    {
      std::lock_guard<std::mutex> lock(monitor.mutex);
      if (queued) {
        monitor.queued = vl::ExportRequest{};
      } else {
        monitor.queued.reset();
      }
      // Counted as the worker counts: a write taken up, a write finished.
      if (busy && !monitor.busy) ++monitor.taken;
      if (!busy && monitor.busy) ++monitor.finished;
      monitor.busy = busy;
    }
    monitor.changed.notify_all();
  };
  if (queued || busy) {
    apply();
  } else {
    t_after_answer = apply;
  }
  return Outcome::null();
});

VL_DRIVER_FN("exports_state", [](App& app, RecordingPlatform&, const json&) {
  vl::ExportsMonitor& monitor = app.state->exports_monitor;
  std::lock_guard<std::mutex> lock(monitor.mutex);
  return Outcome::value_of(ordered_json{{"waiting", monitor.queued.has_value()},
                                        {"busy", monitor.busy},
                                        {"lastFinished", monitor.last_finished.has_value()}});
});

VL_DRIVER_FN("exports.queue", [](App& app, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "outputDir");
  if (!folder || !args.contains("settings")) return needs("exports.queue", "outputDir, rows and settings");
  std::string error;
  auto settings = settings_arg(args["settings"], &error);
  if (!settings) return Outcome::fail(error);
  vl::snapshot_job_context(app.state->exports_monitor, app);
  std::lock_guard<std::mutex> hand_off(vl::export_queue_lock());
  const uint64_t seq = vl::next_exports_seq(app.state->exports_monitor);
  vl::queue_exports(app.state, *folder, timeline_rows(args), *settings, seq);
  return Outcome::null();
});

VL_DRIVER_FN("exports.monitor", [](App& app, RecordingPlatform&, const json&) {
  vl::ExportsMonitor& monitor = app.state->exports_monitor;
  std::lock_guard<std::mutex> lock(monitor.mutex);
  return Outcome::value_of(ordered_json{{"pending", monitor.queued.has_value()},
                                        {"busy", monitor.busy},
                                        {"workerStarted", monitor.worker_started},
                                        {"lastSeq", monitor.last_seq},
                                        {"highestQueued", monitor.queued_seq}});
});

VL_DRIVER_FN("exports.hold_write_lock", [](App&, RecordingPlatform&, const json& args) {
  bool hold = false;
  if (!read_bool(args, "hold", &hold)) return needs("exports.hold_write_lock", "hold (true or false)");
  // Held by a thread of its own, as a project move would hold it, until released.
  static std::mutex gate;
  static std::condition_variable released;
  static bool holding = false;
  std::unique_lock<std::mutex> lock(gate);
  if (hold && !holding) {
    holding = true;
    std::promise<void> taken;
    auto is_taken = taken.get_future();
    std::thread([p = std::move(taken)]() mutable {
      std::unique_lock<std::mutex> write(vl::export_write_lock());
      p.set_value();
      std::unique_lock<std::mutex> wait(gate);
      released.wait(wait, [] { return !holding; });
    }).detach();
    lock.unlock();
    is_taken.wait();
  } else if (!hold && holding) {
    holding = false;
    released.notify_all();
  }
  return Outcome::null();
});

VL_DRIVER_FN("refresh_identities_on_open", [](App& app, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  vl::IdentityRefresh refresh;
  if (!job || !read_texts(args, "sources", &refresh.sources)) {
    return needs("refresh_identities_on_open", "job, sources and rows");
  }
  refresh.state = app.state;
  refresh.job_folder = *job;
  refresh.rows = vl::first_rows_by_file(args.value("rows", json::array()));
  vl::refresh_identities_on_open(refresh);
  return Outcome::null();
});

// Joins the identity refreshes that opening a job started (they would outlive the driver).
VL_DRIVER_FN("wait_identity_refresh", [](App&, RecordingPlatform&, const json& args) {
  const auto timeout = std::chrono::milliseconds(args.value("timeoutMs", 30000));
  return Outcome::value_of(ordered_json{{"idle", vl::wait_identity_refreshes(timeout)}});
});

// {outputDir, sourcePath, atSeconds, deadlineMs}: a note frame grab with its own time limit.
VL_DRIVER_FN("capture_note_frame", [](App& app, RecordingPlatform&, const json& args) {
  auto output = text_arg(args, "outputDir");
  auto source = text_arg(args, "sourcePath");
  if (!output || !source || !args.contains("atSeconds") || !args["atSeconds"].is_number() ||
      !args.contains("deadlineMs") || !args["deadlineMs"].is_number_unsigned()) {
    return needs("capture_note_frame", "outputDir, sourcePath, atSeconds and deadlineMs");
  }
  auto frame = vl::capture_note_frame(app, *app.state, *output, *source, args["atSeconds"].get<double>(),
                                      std::chrono::milliseconds(args["deadlineMs"].get<uint64_t>()));
  if (!frame) return Outcome::fail(frame.error());
  return Outcome::value_of(ordered_json(*frame));
});

// The export worker's registry update after a job's exports were written.
VL_DRIVER_FN("update_recent_jobs_after_export", [](App& app, RecordingPlatform&, const json& args) {
  vl::update_recent_jobs_after_export(app, args.at("jobFolder").get<std::string>());
  return Outcome::null();
});

}  // namespace vl::driver
