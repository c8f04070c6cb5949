#pragma once
// Whether an output folder already holds another job's saved session, and a fresh output folder
// next to the incoming footage.
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command.h"

namespace vl {

// Command body: null, or {sessionPath, folderName, savedAt, momentCount, clipCount, clipNames,
// proposedOutputPath}. Never an error of its own.
Outcome inspect_output_session(App& app, const CallArgs& args);

// The answer for an output folder and the incoming paths, the stamp taken from `now` (local time).
nlohmann::ordered_json inspect_output_folder(const std::string& output_path,
                                             const std::vector<std::string>& incoming, std::time_t now);

// The new output folder for the incoming footage: "<common folder> — Velloran <stamp>" beside
// their common folder, else "Velloran Output — <stamp>".
std::string proposed_output_path(const std::vector<std::string>& incoming, const std::string& stamp);

// The summary of a saved session's text: savedAt, momentCount, clipCount, clipNames.
struct SessionSummary {
  nlohmann::ordered_json saved_at;      // string or null
  nlohmann::ordered_json moment_count;  // number or null
  nlohmann::ordered_json clip_count;    // number or null
  std::vector<std::string> clip_names;  // the first three distinct names
};
SessionSummary summarize_session_text(const std::string& text);

}  // namespace vl
