#pragma once
// Saving the page's review into the job's session file: the save_session command and its task,
// the row deduplication, and the export settings the save hands on.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "base/result.h"
#include "core/batch_settings.h"

namespace vl {

struct App;
struct RuntimeState;

struct SaveRequest {
  std::string output_dir;
  nlohmann::json snapshot;
  std::optional<uint64_t> save_seq;
  uint64_t job_generation = 0;  // read when the command arrived
};

// save_session {outputDir, snapshot, saveSeq?}: null when written or dropped, else one sentence.
Outcome save_session(App& app, const CallArgs& args);

// The whole save under the session lock. Ok also when the save was dropped (a late sequence,
// another job loaded meanwhile, a shared/cloud job with portable paths on).
Status save_session_task(App& app, SaveRequest request);

// Completes the session object (project name, folders, manifest path, originals, identity
// fields) and writes data/session.json, with a backup when the rule asks for one, in one
// journalled transaction; then prunes the backups.
Status save_job_session(const std::string& job_folder, nlohmann::json session);

// Keeps, per (canonical file, moment), the row with the highest integer seq (-1 without one;
// the later row on a tie); kept rows stay in their order. Only "rows" is touched.
void dedupe_session_rows(nlohmann::json& session);

// The loaded job's settings (or the defaults) completed from the job folder: output mode from
// its XML files, project name, ramps folder and conform rate from its manifest.
BatchSettings export_settings_for_job(RuntimeState& state, const std::string& job_folder);

}  // namespace vl
