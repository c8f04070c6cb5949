/*
 * Gives the loaded job a new name by writing its project files again under that name and removing
 * the old-named ones, all through one call to rename_project_files. The request is checked first,
 * and the old name is read from the manifest's file name. Once exports are idle, the session lock
 * and then the export write lock are held while the old files are collected, name collisions
 * refused and the new contents built. The shared active-job settings take the new name only after
 * that call has succeeded, and the recent jobs list is updated last, with both locks released.
 */
#include "sessions/project_rename.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime_state.h"
#include "core/exports_monitor.h"
#include "base/utf8.h"
#include "jobfiles/job_place.h"
#include "jobfiles/cloud.h"
#include "jobfiles/rename.h"
#include "mediatools/working_list.h"
#include "sessions/export_hand_off.h"
#include "core/file_names.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"
#include "sessions/project_folders.h"
#include "sessions/recent_jobs_updates.h"
#include "sessions/run_report_rows.h"
#include "sessions/session_file.h"
#include "sessions/session_save.h"
#include "timeline/builder.h"
#include "jobfiles/export_names.h"
#include "timeline/export_write.h"
#include "sessions/exports_queue.h"
#include "timeline/manifest.h"
#include "timeline/rates.h"

namespace vl {

namespace {

using nlohmann::json;

// What a rename answers. The name is the sanitized one, so it can differ from the text that was
// asked for.
struct Renamed {
  std::string name;
  std::string manifest;
};

// Compares with same_path instead of string equality, because the paths come from different
// sources: the folder listing, the tier files and the export names. An empty list gives false.
bool same_as_any(const std::string& path, const std::vector<std::string>& paths) {
  for (const auto& other : paths)
    if (same_path(path, other)) return true;
  return false;
}

// The files at the top of the job folder that carry the old name: the manifest and the selects
// timelines (names compared ASCII-lowered).
Result<std::vector<std::string>> old_name_files(const std::string& job, const std::string& old_name,
                                                const std::string& manifest) {
  // Both are used as prefixes, so with the old name "Trip" a file called "TRIP_Selects_v2.xml" is
  // found through "trip_selects".
  const std::string selects = ascii_lower(old_name + "_selects");
  const std::string stringout = ascii_lower(old_name + "_stringout_selects");
  DIR* dir = ::opendir(job.c_str());
  if (dir == nullptr) return err(fmt::format("Cannot inspect project files: {}", std::strerror(errno)));
  std::vector<std::string> found;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    errno = 0;
    if (name == "." || name == "..") continue;
    const std::string path = child_path(job, name);
    // The manifest is recognised by its path before any test of its name, so it is collected
    // whatever its extension or letter case.
    if (same_path(path, manifest)) {
      found.push_back(path);
      continue;
    }
    if (!is_valid_utf8(name) || !stat_is_regular(path)) continue;
    const std::string lower = ascii_lower(name);
    if ((lower.starts_with(selects) || lower.starts_with(stringout)) &&
        (lower.ends_with(".xml") || lower.ends_with(".fcpxml"))) {
      found.push_back(path);
    }
  }
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return err(std::strerror(listing_error));
  return found;
}

// Steps of a rename to a different name; the caller holds the session and export write locks.
Result<Renamed> rename_files(App& app, const std::string& job, const std::string& old_name, const std::string& new_name,
                             const std::string& manifest) {
  RuntimeState& state = *app.state;
  const JobExportNames targets = legacy_export_names(job, new_name);
  auto candidates = old_name_files(job, old_name, manifest);
  if (!candidates) return err(candidates.error());
  auto tier_files = prepare_tier_folders(job);
  if (!tier_files) return err(tier_files.error());
  // From here tier files are treated like the other old files: they may be overwritten, they count
  // when timelines are looked for, and they are removed if no new file takes their path.
  for (std::string& file : *tier_files) candidates->push_back(std::move(file));

  for (const std::string* target : {&targets.manifest, &targets.conformed_media, &targets.premiere_selects,
                                    &targets.fcp_selects, &targets.premiere_stringout, &targets.fcp_stringout}) {
    // A target that is itself one of the old files may be replaced. Any other existing file at a
    // target path belongs to something else and stops the rename before the transaction starts.
    if (stat_exists(*target) && !same_as_any(*target, *candidates)) {
      return err(fmt::format("A project named ‘{}’ already has files in this folder. Nothing was overwritten.", new_name));
    }
  }

  // The session: refused rather than replaced when it exists but cannot be read.
  const std::string session_path = session_file_path(job).value_or(child_path(job, kSessionFile));
  // lstat looks at the link itself, so a session path that is a link to a lost file still goes to
  // the reader instead of being taken for a job without a session.
  struct stat info {};
  json session = json{{"rows", json::array()}, {kRunReportsSeenKey, no_run_reports_seen()}};
  if (::lstat(session_path.c_str(), &info) == 0) {
    auto read = read_project_session(session_path);
    if (!read) return err(read.error());
    session = std::move(*read);
  }
  const std::string manifest_path = canonical_or_given(targets.manifest);
  session["projectName"] = new_name;
  session["manifestPath"] = manifest_path;

  // A working copy: the name and output mode set on it below reach the shared state only at the
  // end.
  BatchSettings settings = export_settings_for_job(state, job);
  settings.project_name = new_name;
  JobResults results = copy_job_results(state);
  const std::vector<MomentResult> rows = export_request_rows(results.results, results.order);

  bool has_timelines = false;
  for (const std::string& candidate : *candidates) {
    const std::string extension = lower_extension(file_name_of(candidate).value_or(""));
    has_timelines = has_timelines || extension == "xml" || extension == "fcpxml";
  }
  std::vector<WriteRequest> writes;
  // One old .xml or .fcpxml is enough to have the timelines rendered again together with the
  // manifest. A job that holds only a manifest gets just two writes, the manifest and the session.
  if (has_timelines) {
    settings.output_mode = "both";
    std::map<std::string, std::string> originals;
    for (const auto& [analysed, link] : attach_original_paths(job)) originals[analysed] = link.original_path;
    auto files = export_full_clips_and_selects(job, rows, settings, originals, new_name);
    if (!files) return err(files.error());
    for (auto& [path, bytes] : *files) writes.push_back({path, std::move(bytes)});
  } else {
    settings.output_mode = "renders";
    // Stays empty when the original media is used, so the manifest is then written without a
    // conform rate.
    std::optional<StandardRate> conform;
    if (!settings.media_original) conform = conform_fps_name(settings.conform_fps);
    auto bytes = write_moments_manifest(rows, conform, job, new_name, settings.ramps_folder);
    if (!bytes) return err(bytes.error());
    writes.push_back({targets.manifest, std::move(*bytes)});
  }
  // The session goes into the same list as the files it names, so its manifestPath is committed
  // together with the manifest.
  writes.push_back({session_path, session_file_text(session)});

  std::vector<std::string> written;
  for (const auto& write : writes) written.push_back(write.target);
  std::vector<std::string> removals;
  for (const std::string& candidate : *candidates) {
    // An old file whose path is also being written must not be listed, or the removal would hit
    // the new contents. The second test keeps a path found twice from being listed twice.
    if (!same_as_any(candidate, written) && !same_as_any(candidate, removals)) removals.push_back(candidate);
  }
  if (auto renamed = rename_project_files(job, writes, removals); !renamed) return err(renamed.error());
  // Reached only after the transaction succeeded; on an earlier return the job in memory keeps its
  // old name and output mode.
  state.active_job.set(std::move(settings));
  return Renamed{new_name, manifest_path};
}

Result<Renamed> rename(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  if (state.batch_phase.load() != 0) return err("Wait for the current batch to finish before renaming the project.");
  auto job = resolve_existing_path(args.text("outputDir"), "Job folder");
  if (!job) return err(job.error());
  if (auto read_only = read_only_job_refusal(*job)) return err(*read_only);
  if (!is_in_working_list(state, *job, false)) return err("That project is not the loaded job.");
  if (portable_paths_enabled() && is_shared_cloud_job(*job)) {
    return err("Copy this shared/cloud job to a local folder before renaming it.");
  }
  const std::string new_name = sanitize_file_name(args.text("projectName"));
  auto located = locate_job_manifest(*job);
  if (!located) return err(located.error());
  if (!located->path) return err("This job has no .vlmoments manifest to rename yet.");
  const std::string manifest = *located->path;
  std::string stem;
  // Cuts at the last dot, so "Trip.v2.vlmoments" gives "Trip.v2". A name that is not valid UTF-8
  // leaves the stem empty.
  if (auto name = file_name_of(manifest); name && is_valid_utf8(*name)) stem = name->substr(0, name->rfind('.'));
  const std::string old_name = sanitize_file_name(stem);

  // Both names have been sanitized, so a request that differs only in what sanitizing changes ends
  // here. No file is written; just the name in memory is set, if a job is active.
  if (old_name == new_name) {
    auto lock = state.active_job.lock();
    if (state.active_job.value) state.active_job.value->project_name = new_name;
    return Renamed{new_name, canonical_or_given(manifest)};
  }

  // No save and no export may write the session or old-name files while they are renamed.
  (void)wait_for_exports_idle(app, state.exports_monitor, app.platform.clock->now_ms());
  // The lambda bounds the two locks, so they are free again before the recent jobs are updated.
  // Code that needs both must take them in this order, or two threads could block each other.
  Result<Renamed> renamed = [&] {
    std::unique_lock<std::mutex> session_lock(export_queue_lock());
    std::unique_lock<std::mutex> write_lock(export_write_lock());
    return rename_files(app, *job, old_name, new_name, manifest);
  }();
  if (renamed) update_recent_jobs_after_export(app, *job);
  return renamed;
}

}  // namespace

Outcome rename_project(App& app, const CallArgs& args) {
  auto renamed = rename(app, args);
  if (!renamed) return Outcome::fail(renamed.error());
  return Outcome::value_of(nlohmann::ordered_json{{"projectName", renamed->name}, {"manifestPath", renamed->manifest}});
}

}  // namespace vl
