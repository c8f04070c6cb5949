#pragma once
// The Premiere panel service's part of the runtime state. Every member has a lock of its own (or
// is atomic); they are taken one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/locked.h"

namespace vl {

// premiere-panel-service-settings.json
struct PanelServiceConfig {
  bool enabled = true;
  std::optional<std::string> output_dir;
};

// The service's status record (`panel_status`).
struct PanelServiceStatus {
  std::string requested_folder;                // reported as "outputDir"
  std::string effective_folder;                // where panel ramps are written
  std::optional<std::string> discovery_file;   // present while the service runs
  std::optional<std::string> notice;           // the private runtime folder's notice
  std::optional<std::string> error;            // why the service is not running
  std::optional<uint16_t> port;                // present exactly while the service runs
  bool enabled = true;
};

// What the page's settings line and the status command show (a copy taken out of the locks).
struct PanelStatus {
  bool enabled = true;
  bool running = false;
  std::optional<uint16_t> port;
  std::optional<std::string> discovery_file;
  std::optional<std::string> output_dir;
  bool connected = false;
  std::optional<std::string> notice;
  std::optional<std::string> error;
};

// One entry of the pending-command queue.
struct PanelCommand {
  nlohmann::ordered_json command;  // with "id" and "target" set, keys in ascending order
  uint64_t id = 0;
  std::string target;              // "panel"
  int64_t queued_at_ms = 0;        // monotonic (platform clock), for the 10-second expiry
};

// The conform rate of a ramp order.
struct ConformRequest {
  double fps = 0;
};

// A ramp order as the panel posts it.
struct RampJobRequest {
  std::string source_path;
  bool source_codec = false;
  double in_seconds = 0;
  double out_seconds = 0;
  std::vector<std::string> ramps;
  std::string pace;
  std::optional<ConformRequest> conform;
  bool reversed = false;
  double speed = 1.0;
  std::optional<std::string> clock;
  std::optional<double> clock_fps;
  bool stabilize = false;
  std::optional<std::string> color_tag;
  std::optional<std::string> output_dir;
  std::optional<double> bar_seconds;
  // Set when the job is prepared: the playback stride the engine renders at (1.0: normal speed).
  double speed_factor = 1.0;
};

// A ramp job the panel submitted, as the batch runs it. Records stay in the table for the life
// of the process.
struct PanelRampJob {
  RampJobRequest request;                  // as validated; the prepared request after staging
  std::string label;                       // P000001, …
  std::string source_path;
  std::string id;                          // 32 lowercase hex digits
  double in_seconds = 0;                   // native-source window
  double out_seconds = 0;
  std::vector<std::string> staged_outputs;  // rendered ramps inside the staging folder
  std::string status = "queued";  // "queued", "rendering", "publishing", "done", "failed", "skipped"
  std::vector<std::string> outputs;     // published paths
  std::vector<std::string> skip_notes;  // "{ramp}: {reason}" of ramps the engine skipped
  std::optional<std::string> staging_dir;  // the job's private staging folder
  std::optional<std::string> publish_dir;  // where its ramps are published
  std::optional<std::string> job_log;      // the evidence file panel-ramp-jobs.jsonl
  std::optional<std::string> error;
  std::optional<std::string> notice;
};

// How much verification work may run: at most 2 at once and 64 GiB read per 60-second window.
struct VerificationBudget {
  uint32_t slots_in_use = 0;
  uint64_t charged_bytes = 0;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
};

// A connection whose request is still being read. `evicted` is set (and the socket's reading side
// shut) when newer connections need its place.
struct PanelReader {
  int socket = -1;
  std::string peer;  // the peer's address without its port
  std::chrono::steady_clock::time_point since;
  std::shared_ptr<std::atomic<bool>> evicted;
  std::shared_ptr<std::atomic<bool>> begun;  // the peer has sent some of its request
};

struct PanelState {
  // Raised by every start and stop; a loop or connection carrying an older value is stale.
  std::atomic<uint64_t> service_generation{0};
  // Requests that passed the token check and whose route has not finished (at most 16).
  std::atomic<uint32_t> requests_in_flight{0};
  // Connection threads that have not finished, whatever they are doing.
  std::atomic<uint32_t> connections_open{0};
  // Connections whose request is still being read, oldest first.
  Locked<std::deque<PanelReader>> readers;
  // The last request that passed the token check.
  Locked<std::optional<std::chrono::steady_clock::time_point>> last_panel_contact;
  // Origin values (or "<none>") already reported on standard error.
  Locked<std::set<std::string>> observed_origins;
  Locked<PanelServiceStatus> panel_status;
  // Pending commands, oldest first; ids count up from 1.
  std::atomic<uint64_t> next_command_id{0};
  Locked<std::deque<PanelCommand>> pending_commands;
  // chord text → normalised shortcut text, in ascending chord order.
  Locked<std::map<std::string, std::string>> learned_hotkeys;
  // The ramp-job table, the ramp queue (ids in submission order) and the job sequence counter.
  Locked<std::vector<PanelRampJob>> ramp_jobs;
  Locked<std::deque<std::string>> ramp_queue;
  std::atomic<uint64_t> ramp_job_sequence{0};
  Locked<VerificationBudget> verification_budget;
  // Held while one job's outputs move into its publish folder / while one evidence line is
  // appended. They guard no data of their own.
  std::mutex publication_lock;
  std::mutex evidence_lock;
};

}  // namespace vl
