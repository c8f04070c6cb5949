#pragma once
// The page's commands that bring a saved job back: reopening it, relinking its moved footage,
// and writing the relinked paths into the job's own files.
#include "core/command.h"

namespace vl {

// reopen_session {path, merge?}: the job reply, null for a path that is no job, or a sentence.
Outcome reopen_session(App& app, const CallArgs& args);
// relink_session {path, searchRoot, merge?}: as reopen_session, searching under searchRoot.
Outcome relink_session(App& app, const CallArgs& args);
// save_relinked_paths {path}: the portability report after the job's files were rewritten.
Outcome save_relinked_paths(App& app, const CallArgs& args);

}  // namespace vl
