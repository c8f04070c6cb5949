#pragma once
// The end of a batch: staged results committed, reports merged and written, exports queued,
// the engines log line, the batch state back to idle, the page and the user told, and what the
// runner holds released (governor thread, keep-awake assertion, the runner-alive mark).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/batch_types.h"
#include "core/batch_settings.h"
#include "mediatools/sidecar.h"
#include "core/session_types.h"

namespace vl {

struct App;
struct RuntimeState;
struct TimingRecord;

// What a runner holds for its whole life. Dropping it (the runner ended early) stops the
// governor, releases the keep-awake assertion with its line and clears the runner-alive mark,
// without any event.
struct RunnerHold {
  App* app = nullptr;
  uint64_t batch_id = 0;
  bool quiet = false;
  BatchSettings settings;
  std::string output_folder;
  ToolPaths tools;
  // Pass bits (1 trims pass, 2 ramps pass) per re-analysed clip: those its new rows need, and
  // those it has passed.
  PathMap<uint8_t> reanalysis_required;
  PathMap<uint8_t> reanalysis_passed;
  std::shared_ptr<std::atomic<bool>> governor_stop;
  std::thread governor;
  std::optional<uint32_t> keep_awake;  // the held assertion's id
  // A job folder of the batch was moved away while it ran: nothing more is written at its old place.
  bool job_moved = false;
  bool released = false;

  RunnerHold() = default;
  RunnerHold(const RunnerHold&) = delete;
  RunnerHold& operator=(const RunnerHold&) = delete;
  ~RunnerHold();
};

// Sets the governor's stop flag and joins its thread (once).
void stop_governor(RunnerHold& hold);
// Stops the governor, releases the keep-awake assertion ("Velloran: keep-awake assertion {}
// released (status {})") and, last, clears the runner-alive mark. Runs once.
void release_runner(RunnerHold& hold);

// The re-analysed clips whose required passes all succeeded, in ascending byte order.
std::vector<std::string> reanalyzed_files(const RunnerHold& hold);

// The batch end; the runner's last act.
void finish_batch(RunnerHold& hold);

// Merges the engines' per-run reports (of the other clip output folders too, unless quiet) and
// writes data/report.csv from the moment results in report order. Returns the rows written
// (also into *rows when given). Laps go to the timing record when one is given.
size_t write_batch_report(RuntimeState& state, const std::string& output_folder, bool quiet,
                          std::vector<MomentResult>* rows = nullptr, TimingRecord* timing = nullptr);

// Hands the job's timeline exports to the exports thread. The caller holds export_queue_lock()
// from the report merge (write_batch_report) to here.
void queue_batch_exports(App& app, const std::string& output_folder, const BatchSettings& settings,
                         TimingRecord* timing = nullptr);

// The report and the export hand-off of a batch end (or of the change to the ramps pass) under
// one hold of export_queue_lock(); no exports when quiet. Returns the rows written.
size_t report_and_queue_exports(RunnerHold& hold, bool quiet, std::vector<MomentResult>* rows = nullptr,
                                TimingRecord* timing = nullptr);

// The export request's rows: the moment results of the job's (clip, moment) pairs, in pair order.
std::vector<MomentResult> queue_job_exports(RuntimeState& state);

// Replaces the moment results of each re-analysed clip with its staged rows and drops the
// staged rows of every other clip; `staged_results` is empty afterwards.
void commit_staged_families(RuntimeState& state, const std::vector<std::string>& reanalyzed);

}  // namespace vl
