#pragma once
// `reopen_session` until saved jobs can be opened: the page offers every single dropped path to
// it first, so a path that is no saved job must answer null for the drop to go on as a batch.
#include <string>

#include "app/command.h"

namespace vl {

// Whether `path` names a saved job: a job folder holding data/session.json, its data folder,
// a file inside that data folder, or a moments manifest.
bool looks_like_saved_job(const std::string& path);

// {path, merge?} → null for a path that is no saved job; a saved job is refused with one
// sentence, since opening it needs the session reader.
Outcome reopen_session(App& app, const CallArgs& args);

}  // namespace vl
