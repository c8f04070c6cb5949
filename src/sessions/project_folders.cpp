/*
 * Changes the name and ramps folder of the loaded project, first in the active settings and then
 * in its session file. The request is checked and settled into three final values before anything
 * is stored. Storing happens under the export queue lock, which keeps the read and the write of
 * the session together. A project without a session file is changed in memory only.
 */
#include "sessions/project_folders.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "core/batch_settings.h"
#include "jobfiles/job_place.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "core/unicode_text.h"
#include "mediatools/working_list.h"
#include "sessions/export_hand_off.h"
#include "core/file_names.h"
#include "jobfiles/job_folder.h"
#include "core/paths.h"
#include "sessions/project_create.h"
#include "sessions/session_file.h"
#include "core/json_text.h"

namespace vl {

namespace {

using nlohmann::json;

// The values after checking: the name cleaned for use as a file name, the output folder resolved,
// and the ramps folder canonical where that is possible.
struct ProjectFolders {
  std::string name;
  std::string output;
  std::string ramps;
};

// Changes no runtime state. Its one effect on disk is creating the project's own Ramps folder when
// that is chosen and missing.
Result<ProjectFolders> settle_folders(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  if (state.batch_phase.load() != 0) return err("Wait for the current operation to finish before changing project folders.");
  auto output = resolve_existing_path(args.text("outputDir"), "Project output folder");
  if (!output) return err(output.error());
  if (auto read_only = read_only_job_refusal(*output)) return err(*read_only);
  if (!is_in_working_list(state, *output, false)) return err("That project is not the loaded job.");
  if (portable_paths_enabled() && is_shared_cloud_job(*output)) {
    return err("Copy this shared/cloud job to a local folder before changing its folders.");
  }

  const std::string own_ramps = child_path(*output, "Ramps");
  const std::string sent = args.text("rampsFolder");
  // Blank text means a reset to the project's own folder: with output "/jobs/a" and a ramps folder
  // of two spaces, the result is "/jobs/a/Ramps". Other text is used as sent, without trimming.
  const std::string ramps = trim_unicode_space(sent).empty() ? own_ramps : sent;
  if (ramps.empty() || ramps.front() != '/') return err("Ramps folder must be an absolute folder path.");
  // The project's own folder may be missing and is then created through the job layer. A folder
  // elsewhere has to exist already, so a mistyped path is refused and not created.
  if (ramps == own_ramps || same_path(ramps, own_ramps)) {
    if (!stat_is_folder(own_ramps)) {
      if (Status made = create_job_directory(*output, own_ramps); !made) return err(made.error());
    }
  } else if (!stat_is_folder(ramps)) {
    return err("The chosen Ramps folder is missing. Choose an existing folder or reset it to the project.");
  }
  // Made canonical only here, after a missing Ramps folder has been created.
  return ProjectFolders{sanitize_file_name(args.text("projectName")), *output, canonical_or_given(ramps)};
}

Result<ProjectFolders> apply_folders(App& app, const CallArgs& args) {
  auto folders = settle_folders(app, args);
  if (!folders) return folders;
  RuntimeState& state = *app.state;

  // A save writes the same session file under this lock: the read and the write below must not
  // straddle one.
  std::lock_guard<std::mutex> session_lock(export_queue_lock());
  // Starts from the active settings so that the fields not set below survive; the defaults serve
  // only when no job settings are active.
  BatchSettings settings = state.active_job.snapshot().value_or(default_batch_settings());
  settings.output_dir = folders->output;
  settings.project_name = folders->name;
  settings.ramps_folder = folders->ramps;
  state.active_job.set(std::move(settings));

  const std::optional<std::string> session_path = session_file_path(folders->output);
  // No session path is a success, not an error: the new values then live in the active settings
  // alone.
  if (!session_path) return folders;
  auto session = read_project_session(*session_path);
  if (!session) return err(session.error());
  (*session)["projectName"] = folders->name;
  (*session)["outputFolder"] = folders->output;
  (*session)["rampsFolder"] = folders->ramps;
  // The object read above is written back with three keys replaced, so the other keys of the
  // session are carried over.
  if (Status written = write_project_session(folders->output, *session_path, session_file_text(*session)); !written) {
    return err(written.error());
  }
  return folders;
}

}  // namespace

Result<json> read_project_session(const std::string& session_path) {
  auto bytes = read_job_file_limited(session_path, kJobFileReadCap);
  if (!bytes) return err(fmt::format("Could not read the project session: {}", bytes.error()));
  // Tested on the raw text, so that input nested too deeply is refused before a tree is built from
  // it.
  if (auto deep = json_nesting_error(*bytes)) return err(fmt::format("Could not decode the project session: {}", *deep));
  json session;
  try {
    session = json::parse(*bytes);
  } catch (const json::exception& e) {
    return err(fmt::format("Could not decode the project session: {}", e.what()));
  }
  if (session.is_null()) return json::object();
  if (!session.is_object()) return err("Could not decode the project session: expected a JSON object");
  return session;
}

Outcome set_project_folders(App& app, const CallArgs& args) {
  auto folders = apply_folders(app, args);
  // The error sentence goes to the caller unchanged.
  if (!folders) return Outcome::fail(folders.error());
  return Outcome::value_of(nlohmann::ordered_json{
      {"projectName", folders->name}, {"outputFolder", folders->output}, {"rampsFolder", folders->ramps}});
}

}  // namespace vl
