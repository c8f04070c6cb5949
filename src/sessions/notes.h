#pragma once
// Review notes of the loaded job: correction notes and ground-truth records with their engine
// anchors, each appended as one compact JSON line to the job's data folder.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "base/result.h"

namespace vl {

struct RuntimeState;

inline constexpr const char* kCorrectionNotesFile = "correction-notes.jsonl";
inline constexpr const char* kGroundTruthFile = "ground-truth.jsonl";
inline constexpr const char* kEngineAnchorsFile = "engine-anchors.jsonl";

// The output folder a note names: `output_dir` unchanged, or the loaded job's folder when it is
// blank ("No output folder known." without one); it must be the loaded job's folder or lie in
// its generated media ("Output folder is not part of the current job.").
Result<std::string> note_output_folder(RuntimeState& state, const std::string& output_dir);

// Appends the entry to data/correction-notes.jsonl of the loaded job (nothing for a shared or
// cloud job with portable paths on).
Status record_note(RuntimeState& state, const std::string& output_dir, nlohmann::json entry);
// Appends the entry to data/ground-truth.jsonl with the moment's first engine anchor, writing
// that anchor to data/engine-anchors.jsonl when the moment has none yet.
Status record_ground_truth(RuntimeState& state, const std::string& output_dir, nlohmann::json entry);

// The first line of an anchors file that is an object whose "key" is the text `key`; lines that
// do not parse are passed over.
std::optional<nlohmann::json> find_engine_anchor(const std::string& anchors_text, const std::string& key);

Outcome record_note_command(App& app, const CallArgs& args);
Outcome record_ground_truth_command(App& app, const CallArgs& args);

}  // namespace vl
