/*
 * Measures and clears the caches of the loaded job together with those the application keeps
 * outside any job. A clean-up picks one of three kinds and runs its steps in order, each adding
 * the bytes it freed to a shared total. The first failing step ends the run, and its error is
 * returned instead of the total. Clearing is refused while a batch phase is active; measuring is
 * not.
 */
#include "sessions/project_caches.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/app.h"
#include "core/app_paths.h"
#include "core/runtime_state.h"
#include "base/privtmp.h"
#include "mediatools/job_guards.h"
#include "sessions/cache_entries.h"
#include "core/paths.h"

namespace vl {

namespace {

constexpr const char* kLegacyCacheName = "velloran-cache";

// Home/Library/Caches/<bundle identifier>/proxies, or none when the home folder is unknown.
std::optional<std::string> app_caches_proxies_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return child_path(*home, "Library/Caches/com.dorwen.velloran.standalone/proxies");
}

std::string data_entry(const std::string& out, const char* name) { return child_path(out, std::string("data/") + name); }

// A job file of the data folder deleted through the job-folder guard; its length is counted once
// the deletion succeeded. A file that is not a regular file adds nothing.
Status clear_job_file(const std::string& out, const char* name, uint64_t& total) {
  const std::string path = data_entry(out, name);
  struct stat st {};
  // A missing file counts as success, so a job that has not written this file yet does not stop
  // the clean-up.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Taken while the file still exists, then added only after the guard has agreed and deleted it.
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  Status removed = guard_job_file_deletion(out, path);
  if (!removed) return removed;
  total += length;
  return {};
}

// Adds to total only on success, so a failed step leaves the sum of the earlier steps as it was.
Status clear_into(const std::string& path, uint64_t& total) {
  auto cleared = clear_cache_entry(path);
  if (!cleared) return err(cleared.error());
  total += *cleared;
  return {};
}

// A cache folder data/<name> of the job, cleared without leaving the job folder.
Status clear_job_entry_into(const std::string& out, const char* name, uint64_t& total) {
  auto cleared = clear_job_cache_entry(out, name);
  if (!cleared) return err(cleared.error());
  total += *cleared;
  return {};
}

// The only kind that needs a loaded job. Its last step goes beyond the job folder and clears the
// proxies in the user's Library, or is skipped when the home folder is unknown.
Status clear_project_kind(const std::optional<std::string>& out, uint64_t& total) {
  if (!out) return err("Open or create a project before cleaning its cache.");
  if (Status s = clear_job_entry_into(*out, "analysis-cache", total); !s) return s;
  if (Status s = clear_job_entry_into(*out, "cache", total); !s) return s;
  if (Status s = clear_job_file(*out, "resolution-cache.json", total); !s) return s;
  if (auto proxies = app_caches_proxies_dir()) return clear_into(*proxies, total);
  return {};
}

// Works without a loaded job too; then only the old application-wide cache is cleared.
Status clear_analysis_kind(const std::optional<std::string>& out, uint64_t& total) {
  if (out) {
    if (Status s = clear_job_entry_into(*out, "analysis-cache", total); !s) return s;
  }
  return clear_into(legacy_cache_dir(), total);
}

// Clears the remembered files of the job first, then the matching state in memory, then the
// application-wide leftovers. The last two steps on disk and the path list are handled with or
// without a job.
Status clear_remembered_kind(RuntimeState& state, const std::optional<std::string>& out, uint64_t& total) {
  if (out) {
    for (const char* folder : {"relink", "relinked"}) {
      if (Status s = clear_job_entry_into(*out, folder, total); !s) return s;
    }
    for (const char* file : {"resolution-cache.json", "originals-decisions.json", "originals.json"}) {
      if (Status s = clear_job_file(*out, file, total); !s) return s;
    }
    // forget_job_originals_state works on the bare value, so the lock has to be held around the
    // call; it is released at the end of this block.
    auto held = state.originals_store.lock();
    forget_job_originals_state(state.originals_store.value, *out);
  }
  state.job_path_list.set({});
  if (auto relink = relink_cache_dir()) {
    if (Status s = clear_into(*relink, total); !s) return s;
  }
  if (auto support = app_support_dir()) {
    const std::string decisions = child_path(*support, "originals-decisions.json");
    struct stat st {};
    if (::stat(decisions.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::unlink(decisions.c_str()) == 0) {
        total += static_cast<uint64_t>(st.st_size);
      } else if (errno != ENOENT) {
        // A file that vanished between stat and unlink is already gone, so ENOENT is no failure
        // and adds no bytes.
        return err(std::string(std::strerror(errno)));
      }
    }
  }
  return {};
}

}  // namespace

std::string legacy_cache_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one; otherwise the cache name would be joined to an
  // empty folder.
  if (tmpdir != nullptr && *tmpdir != '\0') return child_path(tmpdir, kLegacyCacheName);
  return child_path(private_temp_dir(), kLegacyCacheName);
}

Outcome project_cache_status(App& app, const CallArgs&) {
  RuntimeState& state = *app.state;
  const std::optional<std::string> out = state.output_folder.snapshot();
  uint64_t data = 0, analysis = 0, preview = 0;
  if (out) {
    // The two folders measured next lie inside this one, so the figures must not be added up as if
    // they were separate.
    data = directory_size(child_path(*out, "data"));
    analysis = directory_size(data_entry(*out, "analysis-cache"));
    preview = directory_size(data_entry(*out, "cache"));
  }
  uint64_t legacy = directory_size(legacy_cache_dir());
  // legacyBytes sums three places: the old cache folder, the proxies and the relink cache.
  if (auto proxies = app_caches_proxies_dir()) legacy += directory_size(*proxies);
  if (auto relink = relink_cache_dir()) legacy += directory_size(*relink);
  nlohmann::ordered_json reply{{"projectDataBytes", data},
                               {"projectAnalysisBytes", analysis},
                               {"projectPreviewBytes", preview},
                               {"legacyBytes", legacy}};
  return Outcome::value_of(std::move(reply));
}

Outcome clear_project_cache(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  // Zero means that no batch operation is running.
  if (state.batch_phase.load(std::memory_order_acquire) != 0) {
    return Outcome::fail("Wait for the current operation to finish before clearing caches.");
  }
  // One snapshot serves all steps, so they work on the same folder even if another job is loaded
  // meanwhile.
  const std::optional<std::string> out = state.output_folder.snapshot();
  const std::string kind = args.text("kind");
  uint64_t total = 0;
  Status done;
  if (kind == "project") {
    done = clear_project_kind(out, total);
  } else if (kind == "analysis") {
    done = clear_analysis_kind(out, total);
  } else if (kind == "remembered") {
    done = clear_remembered_kind(state, out, total);
  } else {
    // Reached before anything is deleted, so a misspelt kind changes nothing.
    return Outcome::fail("Unknown cache cleanup choice.");
  }
  if (!done) return Outcome::fail(done.error());
  return Outcome::value_of(nlohmann::ordered_json{{"clearedBytes", total}});
}

}  // namespace vl
