/*
 * Creates an empty project on disk and makes it the loaded job, or empties the runtime state of
 * the current one. Creation does the work that can be refused first: checks, folders, hold and
 * session file. Only after the session is written is the runtime state reset and filled again, so
 * a failed attempt leaves the loaded job in place. Failures after the project folder was made try
 * to remove it again.
 */
#include "sessions/project_create.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime_state.h"
#include "core/exports_monitor.h"
#include "core/batch_settings.h"
#include "jobfiles/journal.h"
#include "core/json_text.h"
#include "core/file_names.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/job_place.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "sessions/run_report_rows.h"

namespace vl {

namespace {

// Removes a half-made project folder again; a failure leaves what is left.
void remove_project_folder(const std::string& folder) {
  // The error_code form reports file system errors without throwing, so the caller can still
  // return the error that made the removal necessary.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

Result<nlohmann::ordered_json> make_project(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  if (state.batch_phase.load() != 0) return err("Wait for the current operation to finish before creating a project.");
  auto parent = resolve_existing_path(args.text("parentFolder"), "Project parent folder");
  if (!parent) return err(parent.error());
  if (!stat_is_folder(*parent)) return err("Choose a folder in which to create the project.");
  if (Status named = require_utf8_name(*parent, "create a project in a folder"); !named) return err(named.error());
  // The cleaned name serves both as the folder name and as the project name stored in the session,
  // so the two agree.
  const std::string name = sanitize_file_name(args.text("projectName"));
  const std::string folder = child_path(*parent, name);
  // The sanitiser can leave "." or ".." (". .." gives ".."): those exist, so they are refused here.
  if (stat_exists(folder)) return err(fmt::format("{} already exists. Choose another name or parent folder.", folder));
  // A place the job could not be written in is refused before its folder is made.
  if (auto read_only = read_only_job_refusal(folder)) return err(*read_only);
  // Like the checks above, this comes before mkdir, so a refusal leaves nothing to remove.
  if (Status room = check_job_path_room(folder, deepest_job_files(name)); !room) return err(room.error());
  // mkdir also fails if the folder appeared after the existence check. This return does not call
  // remove_project_folder, so a folder made by someone else is not deleted.
  if (::mkdir(folder.c_str(), 0777) != 0) return err(fmt::format("Could not create the project folder: {}", std::strerror(errno)));
  for (const char* sub : {"Ramps", "data"}) {
    if (::mkdir(child_path(folder, sub).c_str(), 0777) != 0) {
      // Saved first, because removing the folder can overwrite errno.
      const int error = errno;
      remove_project_folder(folder);
      return err(fmt::format("Could not create the project structure: {}", std::strerror(error)));
    }
  }
  // Kept in a local until the end, since the reset below clears state.job_hold and would drop a
  // hold stored there earlier.
  auto hold = hold_job(folder);
  if (!hold) {
    remove_project_folder(folder);
    return err(hold.error());
  }
  // Resolved only now that the folders exist; a path that cannot be resolved is used as given.
  const std::string output = canonical_or_given(folder);
  const std::string ramps = canonical_or_given(child_path(folder, "Ramps"));
  nlohmann::json session{{"savedAt", rfc3339_local(std::chrono::system_clock::now())},
                         {"appVersion", VL_APP_VERSION},
                         {"projectName", name},
                         {"outputFolder", output},
                         {"rampsFolder", ramps},
                         {"rows", nlohmann::json::array()},
                         {"editedKeys", nlohmann::json::array()},
                         {"approvedKeys", nlohmann::json::array()},
                         {kRunReportsSeenKey, no_run_reports_seen()}};
  if (Status written = write_project_session(folder, child_path(folder, kSessionFile), compact_json(session)); !written) {
    remove_project_folder(folder);
    return err(fmt::format("Could not initialise the project session: {}", written.error()));
  }

  // Has to precede the assignments below, because it clears the same parts: working list, output
  // folder, hold, job folders and active job.
  reset_working_list(app);
  set_working_list(state, {}, {folder});
  state.output_folder.set(folder);
  state.job_hold.set(std::move(*hold));
  state.prefetch_generation.fetch_add(1);
  state.job_folders.set({folder});
  BatchSettings settings = default_batch_settings();
  settings.project_name = name;
  settings.output_dir = output;
  settings.ramps_folder = ramps;
  state.active_job.set(std::move(settings));
  return nlohmann::ordered_json{{"projectName", name}, {"outputFolder", output}, {"rampsFolder", ramps}};
}

}  // namespace

Status write_project_session(const std::string& job_folder, const std::string& session_path, const std::string& bytes) {
  auto written = write_job_file_transactional(job_folder, {WriteRequest{session_path, bytes}});
  if (!written) return err(written.error());
  return {};
}

void set_working_list(RuntimeState& state, std::set<std::string> sources, std::vector<std::string> folders) {
  state.working_list.set(std::move(sources));
  std::vector<std::string> roots;
  for (std::string& folder : folders) {
    // Only the last kept root is compared, so A, A, B gives A, B, while A, B, A keeps all three.
    // Callers that want no repeats must pass equal folders side by side.
    if (!roots.empty() && same_path(roots.back(), folder)) continue;
    roots.push_back(std::move(folder));
  }
  state.working_list_companion.set(std::move(roots));
}

// The result of the wait is discarded, so the reset goes ahead whatever it was. The parts are
// cleared one after another, so another thread can see some already empty and others not yet.
void reset_working_list(App& app) {
  RuntimeState& state = *app.state;
  (void)wait_for_exports_idle(app, state.exports_monitor, app.platform.clock->now_ms());
  {
    // The monitor's mutex covers just this field and is released before the other parts are set,
    // so no two of these locks are held together here.
    std::lock_guard<std::mutex> lock(state.exports_monitor.mutex);
    state.exports_monitor.last_finished.reset();
  }
  state.working_list.set({});
  state.working_list_companion.set({});
  state.moment_results.set({});
  state.swept_sources.set({});
  state.job_clips.set({});
  state.clip_records.set({});
  state.output_folder.set(std::nullopt);
  // Gives up this state's hold on the job folder.
  state.job_hold.set(nullptr);
  state.job_generation.fetch_add(1);
  state.prefetch_generation.fetch_add(1);
  state.job_folders.set({});
  state.active_job.set(std::nullopt);
  state.job_path_list.set({});
  state.watch_folder.set(std::nullopt);
  state.watch_generation.fetch_add(1);
  state.originals_store.set({});
}

Outcome clear_working_list(App& app, const CallArgs&) {
  reset_working_list(app);
  return Outcome::null();
}

Outcome create_project(App& app, const CallArgs& args) {
  auto made = make_project(app, args);
  if (!made) return Outcome::fail(made.error());
  // The reply is moved out, so made must not be read afterwards.
  return Outcome::value_of(std::move(*made));
}

}  // namespace vl
