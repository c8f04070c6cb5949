/*
 * Looks for proxies near a job's originals in two passes and records those that match. The first
 * pass stamps unknown files under the originals lock, which is then released while the files
 * settle and are probed. The second pass takes the lock again, re-reads the store and the folders,
 * and accepts a file only if its stamp has held throughout. Matches are saved to disk before the
 * runtime copy that the watch task reads is replaced. The command refuses bad arguments before any
 * of this starts.
 */
#include "originals/proxy_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "core/app.h"
#include "core/command.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "jobfiles/job_file_read.h"
#include "base/result.h"
#include "mediatools/classify.h"
#include "mediatools/sidecar.h"
#include "mediatools/working_list.h"
#include "originals/batch_pass.h"
#include "originals/candidates.h"
#include "originals/decisions.h"
#include "jobfiles/originals_store.h"
#include "originals/payloads.h"
#include "originals/raw_names.h"
#include "originals/store_save.h"
#include "jobfiles/manifest_locate.h"
#include "sessions/manifest_results.h"
#include "jobfiles/needs_proxies.h"
#include "core/paths.h"

namespace vl {

namespace {

// The wording is also what the duplicate check compares: a store holding an older wording would
// gain a second note if this text changed.
constexpr const char* kLimitNote = "Search limit reached \u2014 review suggested matches.";

// What one check hands back: the state after it, the matched files as UTF-8 text in scan order,
// and how many distinct folders were chosen for searching.
struct CheckResult {
  OriginalsPassResult report;
  std::vector<std::string> paths;
  uint64_t folders = 0;
};

std::vector<SkippedFile> needs_entries(const OriginalsStore& store) {
  std::vector<SkippedFile> needs;
  for (auto& row : originals_store_rows(store)) needs.push_back({row.file, row.folder, row.format});
  return needs;
}

// Blocks its caller for the settle time when there are candidates. An error in the first pass
// leaves the disk untouched, and an error in the second returns before job_stores is replaced.
Result<CheckResult> check_original_proxies_task(App& app, const std::string& job_folder, const std::string& probe) {
  RuntimeState& state = *app.state;
  const std::string job_text = utf8_lossy(job_folder);
  std::map<std::string, FileChangeStamp> candidates;
  std::map<std::string, std::string> candidate_paths;  // candidate text → its path
  std::map<std::string, FolderAnswer> answers;

  // First pass: what is there now.
  {
    auto guard = state.originals_store.lock();
    OriginalsRuntime& originals = state.originals_store.value;
    if (Status loaded = read_originals_decisions(originals, job_folder); !loaded) return err(loaded.error());
    // This copy lets both passes use the same answers, even if the user answers another folder
    // while the lock is released.
    answers = originals.folder_answers;
    auto store = read_originals_registry(job_folder);
    if (!store) return err(store.error());
    const auto known = job_manifest_sources(job_folder);
    const auto found = scan_originals_folders(*store, answers);
    for (const auto& file : found.files) {
      const std::string text = utf8_lossy(file);
      // Manifest sources were analysed already, and RAW files are originals, so neither can be a
      // new proxy.
      if (known.count(text) || raw_format_label(file)) continue;
      if (auto stamp = file_change_stamp(file)) {
        // Manifest and store work with lossy text, but only the raw bytes are sure to open the
        // file, so both forms are kept.
        candidates[text] = *stamp;
        candidate_paths[text] = file;
      }
    }
  }

  // Files being written settle meanwhile; the lock is free for batch starts and answers.
  if (!candidates.empty()) std::this_thread::sleep_for(std::chrono::seconds(kProxySettleSeconds));

  // The candidates that stayed the same are probed side by side before the lock is taken again;
  // the second pass uses an answer only for a file still carrying the stamp it was probed at.
  struct Probed {
    FileChangeStamp stamp;
    Result<MediaClassification> facts;
  };
  std::map<std::string, Probed> probed;
  {
    std::vector<std::string> texts;
    std::vector<std::string> files;
    std::vector<FileChangeStamp> stamps;
    for (const auto& [text, earlier] : candidates) {
      const std::string& file = candidate_paths[text];
      auto stamp = file_change_stamp(file);
      // A vanished, empty or changed file is still being written. It is dropped here to save a
      // probe, and the second pass tests it again.
      if (!stamp || stamp->size == 0 || !(*stamp == earlier)) continue;
      texts.push_back(text);
      files.push_back(file);
      stamps.push_back(*stamp);
    }
    auto answers_of = probe_media_streams_list(probe, files);
    // Files, stamps and answers are matched by index, so the three lists must stay in step.
    for (size_t i = 0; i < files.size(); ++i) probed.emplace(files[i], Probed{stamps[i], std::move(answers_of[i])});
  }

  // Second pass: what stayed the same.
  CheckResult result;
  {
    auto guard = state.originals_store.lock();
    OriginalsRuntime& originals = state.originals_store.value;
    // The store may have been saved by someone else during the wait. Starting from the first
    // pass's copy would overwrite those changes.
    auto read = read_originals_registry(job_folder);
    if (!read) return err(read.error());
    OriginalsStore store = std::move(*read);
    const auto found = scan_originals_folders(store, answers);
    const auto known = job_manifest_sources(job_folder);
    std::map<std::string, Original> job_originals;
    // Keyed by path rather than by store key. If two entries share a path, the one with the later
    // key stays.
    for (const auto& [key, original] : store.originals) job_originals[original.path] = original;
    const std::set<std::string> listed(found.files.begin(), found.files.end());
    const std::vector<Original> graded_against = originals_with_raw_beside(job_originals, listed);

    std::map<std::string, uint64_t> class_counts;
    for (const auto& file : found.files) {
      const std::string text = utf8_lossy(file);
      if (known.count(text)) {
        // The stamp tells the watch task that this file is dealt with; it offers the file as a
        // proxy again only once the stamp differs.
        if (auto stamp = file_change_stamp(file)) originals.seen_files[file] = *stamp;
        continue;
      }
      if (raw_format_label(file)) continue;
      auto stamp = file_change_stamp(file);
      if (!stamp) continue;
      // A file that turned up during the wait is inserted here and reported as fresh, so it is
      // skipped: it has no earlier stamp to prove that it settled. A later check can take it.
      auto [earlier, fresh] = candidates.try_emplace(text, *stamp);
      if (stamp->size == 0 || fresh || !(earlier->second == *stamp)) continue;
      auto ahead = probed.find(file);
      // The early answer counts only for the same stamp. Otherwise the file is probed now, with
      // the lock held.
      auto facts = ahead != probed.end() && ahead->second.stamp == *stamp ? std::move(ahead->second.facts)
                                                                         : probe_media_streams(probe, file);
      if (ahead != probed.end()) probed.erase(ahead);
      if (!facts) continue;
      // Probing takes time, so the stamp is compared once more. Facts from a file that changed
      // under the probe would describe neither version.
      auto again = file_change_stamp(file);
      if (!again || !(*again == *stamp)) continue;
      // Rejects zero, negative, NaN and infinite durations as well as missing dimensions. Such a
      // file gets no seen stamp, so it stays open for another try.
      if (!(facts->duration_seconds > 0 && std::isfinite(facts->duration_seconds) && facts->width != 0 &&
            facts->height != 0)) {
        continue;
      }
      // The user declared this folder to hold originals, so its files are not taken as proxies.
      if (auto parent = parent_path(file); parent) {
        auto answer = answers.find(utf8_lossy(*parent));
        if (answer != answers.end() && answer->second.decision == "originals") continue;
      }
      const bool proxy_like = proxy_signal(file, *facts, stamp->size).has_value();
      MatchRow row = rank_original_candidates(text, facts->signals, graded_against, "", proxy_like);
      // Unmatched, or the proxy of a RAW file beside the job's originals that the job never took in.
      if (!names_known_original(row, job_originals)) {
        // Files without a match are stamped too, or the watch task would offer them for analysis
        // as proxies of this job.
        originals.seen_files[file] = *stamp;
        continue;
      }
      // With part of the folders unsearched, a better match may exist, so even a strong match is
      // left for the user to confirm. It is then also left out of the counts behind the notices.
      if (found.limited) row.confidence = "ambiguous";
      if (auto original = store.originals.find(*row.original_path);
          original != store.originals.end() && row.confidence != "ambiguous") {
        ++class_counts[camera_raw_class(original->second.format)];
      }
      record_match_row(store, row);
      result.paths.push_back(text);
      originals.seen_files[file] = *stamp;
    }
    // One note per check, and a store keeps it once.
    if (found.limited && std::find(store.search_notes.begin(), store.search_notes.end(), kLimitNote) ==
                             store.search_notes.end()) {
      store.search_notes.push_back(kLimitNote);
    }
    // A job without originals gets no originals file or session change from a check; only its
    // runtime copy is refreshed.
    if (!store.originals.empty()) {
      if (Status saved = save_originals_store(job_folder, store); !saved) return err(saved.error());
    }
    originals.job_stores[job_text] = store;

    result.folders = found.folders;
    result.report.output_dir = job_text;
    for (const auto& [raw_class, count] : class_counts) result.report.notices.push_back(found_proxies_notice(count, raw_class));
    // Must come before the move on the next line, which empties the store.
    result.report.needs = needs_entries(store);
    result.report.store = std::move(store);
  }
  // Called after the lock is released. Only the first call starts the thread; later calls find the
  // started flag set and return.
  spawn_watch_task(app, state);
  return result;
}

}  // namespace

std::vector<MomentResult> published_manifest_moments(const std::string& job_folder) {
  auto located = locate_job_manifest(job_folder);
  if (!located || !located->path) return {};
  auto bytes = read_job_file_limited(*located->path, kJobFileReadCap);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return moments_manifest_to_rows(*bytes);
}

// A manifest that cannot be read gives an empty set, so a check then treats no file as already
// analysed.
std::set<std::string> job_manifest_sources(const std::string& job_folder) {
  std::set<std::string> sources;
  for (const auto& moment : published_manifest_moments(job_folder)) sources.insert(moment.file);
  return sources;
}

OriginalsFolderScan scan_originals_folders(const OriginalsStore& store,
                                           const std::map<std::string, FolderAnswer>& answers) {
  // Originals usually share folders, and the set reduces them to one search each: three originals
  // in two folders give two searches.
  std::set<std::string, PathOrder> folders;
  for (const auto& [key, original] : store.originals) folders.insert(original.folder);
  for (const auto& folder : store.manual_folders) folders.insert(folder);
  for (const auto& [folder, set] : store.proxy_sets) {
    if (auto answer = answers.find(folder); answer != answers.end()) {
      folders.insert(answer->second.originals_folders.begin(), answer->second.originals_folders.end());
    }
  }
  OriginalsFolderScan result;
  result.folders = folders.size();
  for (const auto& folder : folders) {
    // A new scan for each folder gives it a full budget and an empty visited list. Neighbouring
    // folders can therefore find the same file through their parent, and the result set keeps it
    // once.
    MediaScan scan;
    find_media_files(folder, scan);
    result.files.insert(scan.found.begin(), scan.found.end());
    result.limited = result.limited || scan.truncated;
  }
  return result;
}

Outcome check_original_proxies(App& app, const CallArgs& args) {
  auto job = resolve_existing_path(args.text("outputDir"), "Job folder");
  if (!job) return Outcome::fail(job.error());
  if (!is_in_working_list(*app.state, *job, false)) return Outcome::fail("Job folder is not loaded.");
  // The tool is resolved before the task runs, so a missing probe is reported at once and not
  // after the settle time.
  auto probe = resolve_sidecar_tool(app, "vl-probe");
  if (!probe) return Outcome::fail(probe.error());
  auto result = check_original_proxies_task(app, *job, *probe);
  if (!result) return Outcome::fail(result.error());
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (const auto& path : result->paths) paths.push_back(path);
  return Outcome::value_of(nlohmann::ordered_json{{"report", originals_state_payload(result->report)},
                                                  {"paths", std::move(paths)},
                                                  {"folders", result->folders}});
}

}  // namespace vl
