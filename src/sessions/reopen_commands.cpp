/*
 * Runs the page's commands for reopening a job, relinking its footage and saving the relinked
 * paths. Reopen and relink share open_with_diagnostics and differ only in the search root and the
 * set of codes they pass. Saving takes another route: it resolves the path to a job root, rejects
 * cloud mounts, and only then lets check_portable_job rewrite files.
 */
#include "sessions/reopen_commands.h"

#include <exception>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "core/log.h"
#include "jobfiles/cloud.h"
#include "jobfiles/gate.h"
#include "mediatools/sidecar.h"
#include "mediatools/working_list.h"
#include "sessions/job_open.h"
#include "core/paths.h"
#include "sessions/recent_jobs_updates.h"

namespace vl {

namespace {

// What one command records: `ok` and `done` on success, `failed` on an error or exception, and
// `aborted` as the prefix of an exception's text.
struct OpenCodes {
  LogEventCode ok;
  LogEventCode failed;
  RecentAction done;
  const char* aborted;
};

// The blocking part of reopen and relink, with its diagnostics records.
Outcome open_with_diagnostics(App& app, const std::string& path, const std::optional<std::string>& search_root,
                              bool merge, const OpenCodes& codes) {
  RuntimeState& state = *app.state;
  // Exceptions derived from std::exception end here as a failed outcome, so they are logged and
  // answered like ordinary errors.
  try {
    {
      // The inner braces release the diagnostics lock before the open starts, so it is not held
      // for the whole open.
      auto held = state.diagnostics.lock();
      state.diagnostics.value.processing_stage = ProcessingStage::session;
    }
    auto opened = open_job_session(app, path, search_root, merge);
    if (!opened) {
      log_diagnostic_event(app, state, codes.failed);
      return Outcome::fail(opened.error());
    }
    push_recent_action(state, codes.done);
    log_diagnostic_event(app, state, codes.ok);
    return Outcome::value_of(nlohmann::ordered_json(*opened));
  } catch (const std::exception& e) {
    log_diagnostic_event(app, state, codes.failed);
    return Outcome::fail(std::string(codes.aborted) + e.what());
  }
}

}  // namespace

Outcome reopen_session(App& app, const CallArgs& args) {
  return open_with_diagnostics(app, args.text("path"), std::nullopt, args.opt_boolean("merge").value_or(false),
                               {LogEventCode::SESSION_OPEN_OK, LogEventCode::SESSION_OPEN_FAILED,
                                RecentAction::SESSION_OPENED, "Session reopen task failed: "});
}

Outcome relink_session(App& app, const CallArgs& args) {
  const std::string root = args.text("searchRoot");
  // Checked before the open, so this failure has to write its own log record;
  // open_with_diagnostics never runs for it.
  if (trim_unicode_space(root).empty() || !stat_is_folder(root)) {
    log_diagnostic_event(app, *app.state, LogEventCode::SESSION_RELINK_FAILED);
    return Outcome::fail("Choose a readable parent folder containing the moved footage.");
  }
  return open_with_diagnostics(app, args.text("path"), root, args.opt_boolean("merge").value_or(false),
                               {LogEventCode::SESSION_RELINK_OK, LogEventCode::SESSION_RELINK_FAILED,
                                RecentAction::SESSION_RELINKED, "Session relink task failed: "});
}

Outcome save_relinked_paths(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto resolved = check_working_list_path(state, args.text("path"), false, "Session path");
  if (!resolved) return Outcome::fail(resolved.error());
  auto job = recognise_job_root(*resolved);
  if (!job) return Outcome::fail("That path is not a recognised Velloran job.");
  // The probe is optional: without the sidecar tools the check still runs, with an empty value.
  std::optional<std::string> probe;
  if (auto tools = locate_sidecar(app); tools.ok()) probe = tools->probe;
  // Must come before check_portable_job, which may rewrite files; the message promises that
  // nothing was changed.
  if (is_shared_cloud_path(*job)) {
    return Outcome::fail(
        "Save relinked paths into this job is unavailable because the job is on a detected cloud/File Provider "
        "mount. Its shared artifacts and project cache were not changed.");
  }
  auto report = check_portable_job(*job, std::nullopt, probe, portable_paths_enabled(), kGateSave);
  if (!report) return Outcome::fail(report.error());
  // The registry's counts and folders come from the manifest, so it is refreshed only when a
  // manifest was rewritten. One refresh covers the job, hence the break; lowering the case also
  // accepts ".VLMOMENTS".
  for (const auto& file : report->rewritten_files) {
    if (ascii_lower(file).ends_with(".vlmoments")) {
      update_recent_jobs_after_export(app, *job);
      break;
    }
  }
  return Outcome::value_of(portability_report_json(*report));
}

}  // namespace vl
