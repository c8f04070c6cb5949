/*
 * Keeps the recent-jobs registry in step with jobs that are exported, moved or removed. Each
 * change is a callback given to rewrite_recent_jobs, which reads the registry, applies the
 * callback and writes the result under the registry lock. The export path reads the job's manifest
 * first and enters the rewrite only once its figures are known, so the lock is not held while the
 * manifest is parsed. A move edits the existing entry in place and falls back to the export path
 * when there is none. Paths are compared in their registry_path_text form, so keys must be
 * converted before matching.
 */
#include "sessions/recent_jobs_updates.h"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "jobfiles/job_file_read.h"
#include "core/file_names.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"
#include "sessions/recent_jobs.h"
#include "core/json_text.h"
#include "core/time_text.h"

namespace vl {

namespace {

using nlohmann::json;

}  // namespace

// Collects counts and folders from the manifest, then replaces the job's entry inside one rewrite.
// A manifest that cannot be found, read or parsed returns before the registry is touched.
Status recent_job_from_manifest(const std::string& registry_path, const std::string& job_folder,
                                const std::vector<std::string>& footage_folders, std::optional<std::string>* notice) {
  auto located = locate_job_manifest(job_folder);
  if (!located) return err(located.error());
  if (!located->path) return err("Published manifest could not be found for recent jobs.");
  if (!located->warning.empty()) std::fprintf(stderr, "Velloran: %s\n", located->warning.c_str());
  const std::string manifest = *located->path;
  auto bytes = read_job_file_limited(manifest, kJobFileReadCap);
  if (!bytes) return err("Published manifest could not be read for recent jobs.");
  json doc = parse_json_or_discarded(*bytes);
  if (doc.is_discarded()) return err("Published manifest could not be decoded for recent jobs.");

  uint64_t moment_count = 0;
  std::set<std::string> sources;
  std::vector<std::string> manifest_folders;
  // Valid JSON that is not an object still gets an entry, with zero counts and the default ramps
  // folder.
  if (doc.is_object()) {
    if (auto moments = doc.find("moments"); moments != doc.end() && moments->is_array()) {
      // Counts every array element, even those skipped below for lack of a usable source. Three
      // moments, two from a.mov and one from b.mov, give moment_count 3 and clip_count 2.
      moment_count = moments->size();
      for (const auto& element : *moments) {
        if (!element.is_object()) continue;
        auto source = element.find("analysedPath");
        // `source` is consulted only when `analysedPath` is absent; an `analysedPath` that is
        // present but empty or not a string skips the element.
        if (source == element.end()) source = element.find("source");
        if (source == element.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) continue;
        const std::string text = source->get<std::string>();
        sources.insert(text);
        auto parent = parent_path(text);
        if (!parent) continue;
        std::string folder = registry_path_text(*parent);
        // A linear search instead of a set keeps the folders in manifest order, which matters
        // because the first one gives the entry its label.
        if (std::find(manifest_folders.begin(), manifest_folders.end(), folder) == manifest_folders.end()) {
          manifest_folders.push_back(std::move(folder));
        }
      }
    }
  }
  std::string ramps = registry_path_text(child_path(job_folder, "Ramps"));
  if (doc.is_object()) {
    if (auto it = doc.find("rampsFolder"); it != doc.end() && it->is_string() &&
                                            !trim_unicode_space(it->get_ref<const std::string&>()).empty()) {
      ramps = it->get<std::string>();
    }
  }

  const std::string manifest_key = registry_path_text(manifest);
  const std::string folder_key = registry_path_text(job_folder);
  auto written = rewrite_recent_jobs(registry_path, [&](RecentJobsRegistry& registry) -> Status {
    // Points into registry.jobs, so its folders must be copied before the erase below invalidates
    // it.
    const RecentJob* previous = nullptr;
    for (const auto& job : registry.jobs) {
      if (job.manifest_path == manifest_key) {
        previous = &job;
        break;
      }
    }
    RecentJob entry;
    // Footage folders come from the caller, else from the job's earlier entry, else from the
    // manifest's source paths, so a call without folders does not lose those already recorded.
    if (!footage_folders.empty()) {
      for (const auto& folder : footage_folders) entry.footage_folders.push_back(registry_path_text(folder));
    } else if (previous && !previous->footage_folders.empty()) {
      entry.footage_folders = previous->footage_folders;
    } else {
      entry.footage_folders = manifest_folders;
    }
    // Matching on either key removes an entry that shares only the manifest or only the output
    // folder, so the job ends up with one entry.
    std::erase_if(registry.jobs, [&](const RecentJob& job) {
      return job.manifest_path == manifest_key || job.output_folder == folder_key;
    });
    entry.manifest_path = manifest_key;
    entry.output_folder = folder_key;
    entry.ramps_folder = ramps;
    entry.project_name = manifest_stem_name(manifest);
    entry.updated_at = rfc3339_now();
    entry.clip_count = sources.size();
    entry.moment_count = moment_count;
    entry.app_version = VL_APP_VERSION;
    registry.jobs.insert(registry.jobs.begin(), std::move(entry));
    // The new entry is at the front, so the cut drops the last ones: with 30 kept, a 31st pushes
    // out the oldest.
    if (registry.jobs.size() > kRecentJobsKept) registry.jobs.resize(kRecentJobsKept);
    return {};
  });
  if (!written) return err(written.error());
  if (notice) *notice = written->set_aside_notice;
  return {};
}

void update_recent_jobs_after_export(App& app, const std::string& job_folder) {
  const std::vector<std::string> footage = app.state->job_path_list.snapshot();
  Status updated;
  std::optional<std::string> notice;
  if (auto path = recent_jobs_path(); !path) updated = err(path.error());
  else updated = recent_job_from_manifest(*path, job_folder, footage, &notice);
  // Sent apart from the outcome: a notice is set only when the rewrite succeeded, so the user
  // hears of the damaged registry even though the update worked.
  if (notice) (void)emit_event(app, Event::batch_warning, nlohmann::ordered_json{{"message", *notice}});
  if (updated) return;
  std::fprintf(stderr, "Velloran: recent jobs registry update failed: %s\n", updated.error().c_str());
  (void)emit_event(app, Event::batch_warning,
                   nlohmann::ordered_json{{"message", "The job was written, but Recent jobs could not be updated."}});
}

Status update_recent_job_after_move(App&, const std::string& old_folder, const std::string& new_folder,
                                    const std::string& new_manifest, const std::string& new_ramps) {
  auto path = recent_jobs_path();
  if (!path) return err(path.error());
  const std::string old_key = registry_path_text(old_folder);
  // Tells a rewrite that failed after finding the entry from one that found none; it is set inside
  // the callback.
  bool known = false;
  auto written = rewrite_recent_jobs(*path, [&](RecentJobsRegistry& registry) -> Status {
    auto entry = std::find_if(registry.jobs.begin(), registry.jobs.end(),
                              [&](const RecentJob& job) { return job.output_folder == old_key; });
    // The empty message is a signal, not an error for the user. The entry is added after this
    // rewrite returns, since recent_job_from_manifest starts a rewrite of its own and the registry
    // lock is held here.
    if (entry == registry.jobs.end()) return err("");  // no entry: added below, outside this rewrite
    known = true;
    entry->output_folder = registry_path_text(new_folder);
    entry->manifest_path = registry_path_text(new_manifest);
    entry->ramps_folder = registry_path_text(new_ramps);
    entry->updated_at = rfc3339_now();
    entry->missing = false;
    entry->missing_reason.reset();
    const size_t keep = static_cast<size_t>(entry - registry.jobs.begin());
    // `entry` is the first match, so duplicates lie behind it and erasing them never shifts
    // `keep`. Going backwards keeps the indices still to be visited valid.
    for (size_t i = registry.jobs.size(); i-- > 0;) {
      if (i != keep && registry.jobs[i].output_folder == old_key) registry.jobs.erase(registry.jobs.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return {};
  });
  if (written) return {};
  if (known) return err(written.error());
  // A message without a known entry means the rewrite itself failed, for example on an unknown
  // schema version, so no entry is added.
  if (!written.error().empty()) return err(written.error());
  return recent_job_from_manifest(*path, new_folder, {});
}

// The path may name either the manifest or the output folder. A path that matches nothing still
// answers null, so removing twice is no error.
Outcome remove_recent_project(App&, const CallArgs& args) {
  auto path = recent_jobs_path();
  if (!path) return Outcome::fail(path.error());
  const std::string key = registry_path_text(args.text("path"));
  auto written = rewrite_recent_jobs(*path, [&](RecentJobsRegistry& registry) -> Status {
    std::erase_if(registry.jobs, [&](const RecentJob& job) { return job.manifest_path == key || job.output_folder == key; });
    return {};
  });
  if (!written) return Outcome::fail(written.error());
  return Outcome::null();
}

}  // namespace vl
