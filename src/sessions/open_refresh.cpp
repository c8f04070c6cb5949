/*
 * Goes over one source list twice at the same time: a small pool of threads probes media facts
 * while the calling thread does fingerprints and whole-file hashes. The results are not used here;
 * the calls are made for what they leave cached. Both sides check before each source that the job
 * is still loaded. The pool is joined before the time is taken, so the logged total covers both.
 */
#include "sessions/open_refresh.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <ctime>
#include <thread>

#include <fmt/core.h>

#include "core/runtime_state.h"
#include "jobfiles/append.h"
#include "jobfiles/identity.h"
#include "jobfiles/worker_client.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "timeline/media_facts.h"

namespace vl {

namespace {

// False as well when no job is loaded. It works on a snapshot, so a job change right after the
// check is noticed only at the next source.
bool job_still_loaded(const RuntimeState& state, const std::string& job_folder) {
  std::optional<std::string> loaded = state.output_folder.snapshot();
  return loaded && same_path(*loaded, job_folder);
}

std::string local_time_text() { return local_log_stamp(std::time(nullptr)); }

}  // namespace

std::map<std::string, nlohmann::json> first_rows_by_file(const nlohmann::json& rows) {
  std::map<std::string, nlohmann::json> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto file = row.find("file");
    if (file == row.end() || !file->is_string()) continue;
    // emplace leaves an existing key alone, which is what makes the first row of a file win.
    out.emplace(file->get<std::string>(), row);
  }
  return out;
}

namespace {

// The media facts of the sources, probed a few at a time beside the hashing: each probe is a
// process that mostly waits, so they overlap. Each stops before its next source once the job
// is no longer loaded.
class FactsAhead {
 public:
  explicit FactsAhead(const IdentityRefresh& refresh) : refresh_(refresh) {
    // hardware_concurrency may answer 0, which the clamp turns into 2. With 16 cores and 3 sources
    // the limit is 8 and 3 threads start.
    size_t threads = std::min<size_t>(refresh.sources.size(), std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    for (size_t t = 0; t < threads; ++t) {
      try {
        pool_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // When the system refuses another thread, the ones already running share the list; if none
        // started, the constructor does the probing itself before it returns.
        break;
      }
    }
    if (pool_.empty()) work();
  }
  // Joining here covers the early returns of the refresh, since destroying a running std::thread
  // would end the program.
  ~FactsAhead() { join(); }
  void join() {
    for (auto& thread : pool_) thread.join();
    // Emptying the pool makes a second join harmless, as when the destructor follows an explicit
    // call.
    pool_.clear();
  }

 private:
  void work() {
    // The atomic counter hands each index to one thread, so no source is probed twice for the same
    // entry.
    for (size_t i = next_++; i < refresh_.sources.size(); i = next_++) {
      if (!refresh_.state || !job_still_loaded(*refresh_.state, refresh_.job_folder)) return;
      const auto& source = refresh_.sources[i];
      if (stat_is_regular(source)) probe_media_facts(source);
    }
  }
  // Held by reference, so the hand-over must outlive this object and its threads.
  const IdentityRefresh& refresh_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> pool_;
};

}  // namespace

void refresh_identities_on_open(const IdentityRefresh& refresh) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t clips = 0;
  uint64_t full_hashes = 0;
  FactsAhead facts(refresh);
  // One worker process serves every fingerprint and hash of the pass, in order, rather than a
  // process started for each of them.
  PortabilityWorkerScope worker;
  for (const auto& source : refresh.sources) {
    // Leaving here also skips the timing line, so an abandoned pass is not logged.
    if (!refresh.state || !job_still_loaded(*refresh.state, refresh.job_folder)) return;
    if (!stat_is_regular(source)) continue;
    (void)fingerprint_cache_lookup(source);
    auto row = refresh.rows.find(source);
    bool recorded = false;
    if (row != refresh.rows.end() && row->second.is_object()) {
      auto full = row->second.find("fullFingerprintSha256");
      recorded = full != row->second.end() && full->is_string() && !full->get_ref<const std::string&>().empty();
    }
    // A recorded hash spares reading the whole file; full_hashes counts only the clips that had
    // none.
    if (recorded) {
      adopt_recorded_full_hash(row->second, source);
    } else {
      (void)full_source_hash(source);
      ++full_hashes;
    }
    ++clips;
  }
  facts.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string line = fmt::format(
      "{} \xC2\xB7 [project opened] fingerprints and timecodes ready for {} clips, {} full hashes made, in background "
      "\xC2\xB7 total {} ms\n",
      local_time_text(), clips, full_hashes, ms);
  std::string data = child_path(refresh.job_folder, "data");
  // The folder is not created here; without it the line is dropped.
  if (!stat_is_folder(data)) return;
  (void)append_job_line(refresh.job_folder, child_path(data, "refresh-timings.log"), line);
}

}  // namespace vl
