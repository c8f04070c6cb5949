#pragma once
// The start of a batch: the request checked, the settings normalised, the footage collected and
// classified, the output and Ramps folders decided, the job folders prepared, the disk checked,
// the shared batch state reset, the page told, and the runner spawned.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "base/result.h"
#include "core/batch_settings.h"
#include "batch/summary.h"

namespace vl {

struct App;

inline constexpr const char* kBatchAlreadyActive = "A batch is already active. Pause or stop it before starting another.";

struct BatchStartRequest {
  BatchSettings settings;
  std::vector<std::string> paths;
  std::optional<std::string> moment_label;
  std::optional<std::string> panel_ramp_id;
  std::optional<std::vector<std::string>> reanalyze_files;
  bool recorded_originals = false;
  // The runtime state's stop_requests when the start was asked for (the dispatcher's count for a
  // command); none: the count when start_batch_core begins. A stop after it cancels the start.
  std::optional<uint64_t> stop_requests_seen;
};

// The refusal of a start that a stop cancelled before its batch ran.
inline constexpr const char* kStoppedBeforeStart = "The batch was stopped before it started.";

// The engine ceiling and target of a batch on a machine with `cores` physical cores, for
// normalised settings.
struct EngineStartCount {
  uint64_t ceiling = 1;
  uint64_t target = 1;
};
EngineStartCount engine_start_count(unsigned cores, const BatchSettings& settings);

// Workers and ceiling clamped to 1..8, the analysis width 1280 or 1920, the conform rate as
// its rational text.
void normalize_start_settings(BatchSettings& settings);

// Free bytes for the batch's output: available blocks × fragment size of the folder's file
// system; "Cannot inspect output disk space: {}" when it cannot be read.
Result<uint64_t> output_free_bytes(const std::string& folder);
// The room a batch needs: estimate × 12 / 10 (u64::MAX / 10 on overflow); refused with
// "The output needs approximately {} but only {} is free." when more than the free bytes.
Status check_output_space(uint64_t estimate, uint64_t free_bytes);

// A start at a time: the summary of the new batch, or one error sentence. A start accepted
// while an earlier runner is still ending waits for it (at most 10 s) before it touches any
// batch state.
Result<BatchSummary> start_batch_core(App& app, BatchStartRequest request);

// The page command: {paths, settings, updateOnly?, append?, recordedOriginals?}.
Outcome start_batch(App& app, const CallArgs& args);

}  // namespace vl
