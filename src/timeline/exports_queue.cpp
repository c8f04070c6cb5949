/*
 * Holds at most one waiting export request and starts a detached thread that takes requests until
 * none waits. Both sides work on the ExportsMonitor under its mutex and notify `changed`. The
 * thread clears worker_started under the same lock under which it found no request, so a new
 * request is either seen by the running thread or starts another.
 */
#include "timeline/exports_queue.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "app/runtime_state.h"

namespace vl {

namespace {

// Takes waiting requests until none is left, then ends; the next queue_exports starts it again.
void exports_thread_main(std::shared_ptr<RuntimeState> state) {
  ExportsMonitor& monitor = state->exports_monitor;
  std::unique_lock<std::mutex> lock(monitor.mutex);
  while (monitor.queued) {
    nlohmann::json request = std::move(*monitor.queued);
    monitor.queued.reset();
    // Raised in the same locked step that empties `queued`, so pending() does not drop to false in
    // between.
    monitor.busy = true;
    monitor.changed.notify_all();
    // The writer of the timeline files takes the request here.
    monitor.last_finished = std::move(request);
    monitor.busy = false;
    monitor.changed.notify_all();
  }
  monitor.worker_started = false;
}

}  // namespace

nlohmann::json export_request(const std::string& output_folder, const std::vector<std::string>& job_folders,
                              const nlohmann::json& content, const BatchSettings& settings, uint64_t seq) {
  nlohmann::json wanted = {{"projectName", settings.project_name},   {"outputMode", settings.output_mode},
                           {"conformFps", settings.conform_fps},     {"mediaOriginal", settings.media_original},
                           {"xmlLayout", settings.xml_layout},       {"xmlTimelines", settings.xml_timelines}};
  return {{"outputDir", output_folder}, {"jobFolders", job_folders}, {"content", content},
          {"settings", std::move(wanted)}, {"seq", seq}};
}

void queue_exports(const std::shared_ptr<RuntimeState>& state, const std::string& output_folder,
                   const std::vector<std::string>& job_folders, const nlohmann::json& content,
                   const BatchSettings& settings, uint64_t seq) {
  ExportsMonitor& monitor = state->exports_monitor;
  App* app = nullptr;
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    monitor.queued = export_request(output_folder, job_folders, content, settings, seq);
    // Keeps the highest number when requests arrive out of order: after 7, a late 5 leaves 7.
    monitor.queued_seq = std::max(monitor.queued_seq, seq);
    monitor.changed.notify_all();
    app = monitor.app;
    if (!monitor.worker_started) {
      try {
        // The thread holds a share of the state, which keeps the monitor alive after the detach.
        // It first waits for the mutex held here, so it cannot clear worker_started before the
        // next line sets it.
        std::thread(exports_thread_main, state).detach();
        monitor.worker_started = true;
      } catch (const std::system_error& error) {
        // The request stays queued and worker_started stays false, so the next call tries again.
        std::fprintf(stderr, "Velloran: the exports thread could not start: %s\n", error.what());
      }
    }
  }
  if (app) (void)emit_event(*app, Event::exports_state, nlohmann::ordered_json{{"state", "writing"}, {"root", output_folder}});
}

}  // namespace vl
