#pragma once
// The one shared state of the main mode. Every part has a lock of its own; whoever reads or
// writes a part takes that part's lock (Locked<T>::lock()). The part types are declared in
// core/ by the subsystem that owns each (batch_types.h, session_types.h, ...); every part is a
// member here, in the one state.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "core/batch_types.h"
#include "core/moment_results.h"
#include "core/diagnostics_context.h"
#include "core/watch_config.h"
#include "core/originals_types.h"
#include "core/panel_state.h"
#include "core/preview_lock.h"
#include "core/session_types.h"
#include "core/exports_monitor.h"

namespace vl {

namespace platform {
class Entropy;
}
class JobHold;  // src/jobfiles/job_hold.h

// The batch runner's own parts (BatchRuntime, src/batch/) come first; the shell's part list
// follows. A part the batch runner calls by another name has that name beside it.
struct RuntimeState : BatchRuntime {
  // Declaration order is the order of the parts (and of their release at the end).
  Locked<EngineGovernorState> engine_governor;                       // 1
  Locked<std::deque<ClipJob>> batch_queue;                           // 2
  Locked<PathMap<EngineChild>> engine_children;                      // 3
  Locked<RunningSet> batch_jobs;                                     // 4 (running_clips)
  Locked<std::set<std::string>> batch_files;                         // 5
  Locked<PathSet> skipped_files;                                     // 6
  Locked<PathMap<SkipTally>> file_queue_state;                       // 7 (skip_tally)
  Locked<std::map<std::string, FileProgress>> file_progress;         // 8
  Locked<MomentResultList> moment_results;                           // 9
  Locked<std::vector<std::pair<std::string, std::string>>> job_clips;  // 10
  Locked<std::map<std::string, ClipRecord>> clip_records;            // 11
  Locked<std::optional<BatchSettings>> active_job;                   // 12 (job_settings)
  Locked<int> live_analysis_width{{}, 1920};                         // 13
  Locked<std::optional<std::string>> output_folder;                  // 14
  Locked<std::optional<BatchTools>> batch_tools;                     // 15
  Locked<std::optional<WatchConfig>> watch_folder;                   // 16
  Locked<OriginalsRuntime> originals_store;                            // 17
  Locked<std::vector<std::string>> job_path_list;                    // 18
  std::mutex xml_write_lock;                                         // 19
  Locked<std::set<std::string>> swept_sources;                       // 20
  ExportsMonitor exports_monitor;                                    // 21 (lock + condition variable)
  Locked<PathMap<std::vector<ClipJob>>> queue_skipped;               // 22 (skipped_jobs)
  Locked<std::vector<std::string>> job_folders;                      // 23 (loaded_job_folders)
  Locked<std::vector<EngineHistoryEntry>> engine_history;            // 24
  Locked<EnginesLogState> engines_log_state;                         // 25
  Locked<std::set<std::string>> working_list;                        // 26
  Locked<std::vector<std::string>> working_list_companion;           // 27 (generated_media roots)
  PanelState panel_state;                                            // 28 (a lock per member)
  std::atomic<bool> panel_ramp_runner_started{false};                //    one-shot flag of 28
  Locked<DiagnosticsRecord> diagnostics;                             // 29 (the diagnostics lock)
  // The working list's sources in order: (source path, relative folder).
  Locked<std::vector<std::pair<std::string, std::string>>> working_list_order;  // 30
  // The hold on the loaded job (the output folder) that keeps other instances out of it while
  // it is loaded; replaced whenever the output folder changes.
  Locked<std::shared_ptr<JobHold>> job_hold;                         // 31

  // Batch runner counters, outside the locks.
  std::atomic<uint64_t> engine_target{1};
  std::atomic<uint64_t> running_engines{0};  // engines_running

  // Previews: one generation at a time (first come, first served); page requests waiting for a
  // preview (background preview work holds back while above 0); the newest prefetch request
  // (prefetches started under an older value stop); the page's last "playing" report in Unix
  // milliseconds (0: stopped).
  PreviewLock preview_lock;
  std::atomic<int64_t> foreground_previews_in_flight{0};
  std::atomic<uint64_t> prefetch_generation{0};
  std::atomic<uint64_t> preview_playing_since_ms{0};
  // The highest save sequence a session save accepted; read and written under the session lock.
  std::atomic<uint64_t> last_save_seq{0};

  // Drawn once at creation: 32 lowercase hex digits, or "session-00000000".
  std::string run_id;
};

// A fresh state: every collection empty, live analysis width 1920, and the run id drawn from
// `entropy` (also kept in the diagnostics record), or "session-00000000" when it has no bytes.
std::shared_ptr<RuntimeState> create_runtime_state(platform::Entropy& entropy);

}  // namespace vl
