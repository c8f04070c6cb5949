/*
 * Puts an opened job into the shared runtime state, either in place of the loaded one or merged
 * into it, then starts a detached thread that refreshes the identities of the source files. The
 * job's pairs and recorded footage folders are read first, before the state is locked. A
 * replacement resets the state field by field; a merge adds what is absent and leaves loaded
 * entries as they are. Running refreshes are counted under one mutex, so that a caller can wait,
 * for a limited time, until none is left.
 */
#include "sessions/job_install.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/runtime_state.h"
#include "core/exports_monitor.h"
#include "sessions/open_refresh.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/manifest_locate.h"
#include "sessions/moment_results.h"
#include "core/paths.h"
#include "sessions/project_create.h"
#include "sessions/recent_jobs.h"

namespace vl {

namespace {

using nlohmann::json;

struct RefreshCount {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};

RefreshCount& refresh_count() {
  static RefreshCount* count = new RefreshCount;  // outlives detached threads at exit
  return *count;
}

bool holds_folder(const std::vector<std::string>& list, const std::string& folder) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& f) { return f == folder || same_path(f, folder); });
}

// The "footageFolders" of the recent-jobs entry of the job's manifest (or of the default
// manifest name); empty when none is recorded or the registry cannot be read.
std::vector<std::string> registry_footage_folders(const std::string& job_folder) {
  std::string manifest = child_path(job_folder, "Velloran.vlmoments");
  if (auto located = locate_job_manifest(job_folder); located && located->path) manifest = *located->path;
  auto path = recent_jobs_path();
  if (!path) return {};
  auto registry = read_recent_jobs(*path);
  if (!registry) return {};
  const std::string key = registry_path_text(manifest);
  for (const auto& job : registry->jobs) {
    if (job.manifest_path == key) return job.footage_folders;
  }
  return {};
}

void start_refresh_thread(IdentityRefresh refresh) {
  RefreshCount& count = refresh_count();
  {
    std::lock_guard<std::mutex> lock(count.mutex);
    // Counted before the thread exists: if the thread counted itself, a waiter could see 0 while a
    // refresh was about to start.
    ++count.running;
  }
  try {
    std::thread([refresh = std::move(refresh)] {
      refresh_identities_on_open(refresh);
      RefreshCount& c = refresh_count();
      std::lock_guard<std::mutex> lock(c.mutex);
      --c.running;
      c.ended.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(count.mutex);
      // No thread will count this one down, so it is done here; otherwise a wait would run to its
      // timeout.
      --count.running;
      count.ended.notify_all();
    }
    std::fprintf(stderr, "Velloran: the identity refresh of the opened job could not start: %s\n", e.what());
  }
}

}  // namespace

bool wait_identity_refreshes(std::chrono::milliseconds timeout) {
  RefreshCount& count = refresh_count();
  std::unique_lock<std::mutex> lock(count.mutex);
  // The condition is tested before waiting, so with nothing running this returns true at once; at
  // the timeout it is tested once more.
  return count.ended.wait_for(lock, timeout, [&] { return count.running == 0; });
}

void install_opened_job(App& app, const std::string& job_folder, bool merge, std::set<std::string> sources,
                        std::vector<MomentResult> results, const json& reply, std::shared_ptr<JobHold> hold) {
  RuntimeState& state = *app.state;
  const std::vector<RowKey> pairs = ordered_row_keys(reply);
  const std::vector<std::string> footage = registry_footage_folders(job_folder);

  if (!merge) {
    bool different = true;
    {
      auto held = state.output_folder.lock();
      const auto& loaded = state.output_folder.value;
      // The text is compared first; same_path covers another spelling of the same folder.
      // Reopening the loaded job therefore keeps the watch folder and the originals store.
      different = !loaded.has_value() || (*loaded != job_folder && !same_path(*loaded, job_folder));
    }
    if (different) {
      state.watch_folder.set(std::nullopt);
      state.watch_generation.fetch_add(1);
      auto held = state.originals_store.lock();
      state.originals_store.value.job_stores.clear();
      state.originals_store.value.seen_files.clear();
    }
    (void)wait_for_exports_idle(app, state.exports_monitor, app.platform.clock->now_ms());
    set_working_list(state, std::move(sources), {job_folder});
    state.moment_results.set(std::move(results));
    state.job_clips.set(pairs);
    state.staged_results.set({});
    state.output_folder.set(job_folder);
    state.job_hold.set(std::move(hold));
    state.job_generation.fetch_add(1);
    state.prefetch_generation.fetch_add(1);
    state.job_folders.set({job_folder});
    state.active_job.set(std::nullopt);
    state.job_path_list.set(footage);
  } else {
    {
      auto held = state.working_list.lock();
      state.working_list.value.insert(sources.begin(), sources.end());
    }
    {
      auto held = state.working_list_companion.lock();
      auto& roots = state.working_list_companion.value;
      if (!holds_folder(roots, job_folder)) roots.push_back(job_folder);
    }
    {
      auto held = state.moment_results.lock();
      auto& loaded = state.moment_results.value;
      for (auto& result : results) {
        if (!loaded.find(result.file, result.moment)) loaded.upsert(std::move(result));
      }
    }
    {
      auto held = state.job_clips.lock();
      auto& order = state.job_clips.value;
      for (const auto& pair : pairs) {
        // The loaded order comes first and newcomers follow: [a, b] merged with [b, c] gives [a,
        // b, c].
        if (std::find(order.begin(), order.end(), pair) == order.end()) order.push_back(pair);
      }
    }
    {
      auto held_output = state.output_folder.lock();
      // With a job already loaded, its folder and hold stay, and `hold` is not stored here. The
      // output folder's lock is kept until the footage folders are merged, so code that needs both
      // locks must take this one first.
      if (!state.output_folder.value.has_value()) {
        state.output_folder.value = job_folder;
        state.job_hold.set(std::move(hold));
      }
      auto held_folders = state.job_path_list.lock();
      auto& folders = state.job_path_list.value;
      for (const auto& folder : footage) {
        if (!holds_folder(folders, folder)) folders.push_back(folder);
      }
    }
  }

  std::vector<std::string> list;
  {
    auto held = state.moment_results.lock();
    // After a merge this covers the files of the earlier jobs too. A file with several moments
    // comes up once for each: [b, a, b] becomes [a, b] below, where the sort is needed because
    // unique drops just equal neighbours.
    for (const auto& result : state.moment_results.value) list.push_back(result.file);
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::map<std::string, json> rows;
  if (auto it = reply.find("rows"); it != reply.end() && it->is_array()) rows = first_rows_by_file(*it);
  // The refresh is handed the state, not the App, and takes over the list and the rows, since it
  // may outlast this call.
  start_refresh_thread(IdentityRefresh{app.state, job_folder, std::move(list), std::move(rows)});
}

}  // namespace vl
