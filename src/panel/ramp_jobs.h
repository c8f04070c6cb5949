#pragma once
// The panel's ramp jobs after their order was accepted: the runner that prepares each one and
// hands it to the batch runner, the private staging folder the engine renders into, the hooks
// the batch's relay calls, the publication that ends every job, and the evidence file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/batch_settings.h"
#include "core/panel_state.h"

namespace vl {

struct App;
struct RuntimeState;
struct MediaClassification;

// The record with that id, or null; the caller holds the ramp-job table's lock.
PanelRampJob* find_panel_ramp_job(RuntimeState& state, const std::string& id);

// ---- staging, hooks, publication, evidence ----

// Appends the text unless it is absent, empty or already in the list.
void push_unique_notice(std::vector<std::string>& notices, const std::optional<std::string>& text);

// Fixes the job's staging folder (E/.panel-ramp-staging/<id>), publish folder and evidence file
// for the effective Panel Ramps folder E; answers a copy of the job's request, or a message.
Result<RampJobRequest> stage_panel_ramp(RuntimeState& state, const std::string& id, const std::string& private_base);

// Makes the staging folder fresh and empty, stores the prepared request and writes the "staged"
// evidence line; answers the staging folder, or a message.
Result<std::string> reset_panel_ramp_staging(RuntimeState& state, const std::string& id,
                                             const RampJobRequest& prepared);

// Adds "{ramp}: {reason}" to the job's skip notes unless it is there already.
void record_panel_ramp_event(RuntimeState& state, const std::string& id, const std::string& ramp,
                             const std::string& reason);

// Adds the rendered file to the job's staged outputs when it resolves to a regular file inside
// the job's resolved staging folder; otherwise records the refusal as the job's error.
void accept_staged_ramp_output(RuntimeState& state, const std::string& id, const std::string& path);

// Ends the job: moves its staged ramps into the publish folder (all or nothing, never replacing
// a file), sets the final state and error, copies the engine logs of a failed job and writes the
// final evidence line. A job already publishing or ended is left as it is.
void publish_panel_ramp(RuntimeState& state, const std::string& id, bool engine_succeeded,
                        const std::optional<std::string>& message);

// A path at which nothing exists: the path itself, else name_001.ext … name_999.ext beside it;
// none when all are taken or the path has no plain file name.
std::optional<std::string> unique_destination(const std::string& path);

// The sentence of one skip note ("{ramp}: {reason}").
std::string panel_ramp_skip_sentence(const std::string& note);

// One evidence line (compact JSON and a line feed) with the given timestamp.
std::string panel_ramp_evidence_line(const PanelRampJob& record, const std::string& event,
                                     const std::vector<std::string>& outputs, const std::optional<std::string>& error,
                                     const std::vector<std::string>& engine_logs, const std::string& timestamp);

// Appends the evidence line to the record's job log (nothing without one); a message on failure.
std::optional<std::string> write_panel_ramp_evidence(const PanelRampJob& record, const std::string& event,
                                                     const std::vector<std::string>& outputs,
                                                     const std::optional<std::string>& error,
                                                     const std::vector<std::string>& engine_logs);

// Removes the folder with everything inside (links are removed, never followed), then its parent
// when that became empty. Failures are ignored.
void remove_panel_ramp_staging(const std::optional<std::string>& folder);

// A one-clip batch started for a panel job writes its end-of-batch files (report, logs) into the
// job's staging folder after the job was published: removes that folder again when it is the
// staging folder of a job that has ended.
void discard_ended_panel_staging(RuntimeState& state, const std::string& batch_output_folder);

}  // namespace vl
