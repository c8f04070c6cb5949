#pragma once
// The panel's ramp-job records as the batch touches them: staged outputs, notes and the end.
#include <optional>
#include <string>

namespace vl {

struct RuntimeState;
struct PanelRampJob;

// The record with that id, or null; the caller holds the ramp-job table's lock.
PanelRampJob* find_panel_ramp_job(RuntimeState& state, const std::string& id);

// Adds the dest to the job's outputs when it lies inside the job's private staging folder (both
// canonicalised); otherwise records the refusal as the job's error.
void accept_staged_ramp_output(RuntimeState& state, const std::string& id, const std::string& dest);

// Adds "{ramp}: {reason}" to the job's notes unless it is there already.
void record_panel_ramp_event(RuntimeState& state, const std::string& id, const std::string& ramp,
                             const std::string& reason);

// Settles the job: "done" on success, else "failed" with the message (or a text of its own).
// A job already settled or being published is left as it is.
void publish_panel_ramp(RuntimeState& state, const std::string& id, bool success,
                        const std::optional<std::string>& message);

}  // namespace vl
