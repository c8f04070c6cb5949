#include "originals/batch_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/classify.h"
#include "originals/watch.h"
#include "originals/candidates.h"
#include "jobfiles/originals_store.h"
#include "originals/raw_names.h"
#include "originals/store_save.h"
#include "core/paths.h"

namespace vl {

namespace {

// Candidates of one outward search and whether its scan ran out of budget.
struct OutwardResult {
  std::vector<Original> candidates;  // path order
  bool limited = false;
};

bool is_outward_raw_extension(const std::string& path) {
  auto name = file_name_of(path);
  const std::string ext = lower_extension(name.value_or(""));
  return ext == "braw" || ext == "ari" || ext == "crm" || ext == "mxf" || ext == "r3d";
}

// Whether the climb of an outward search stops before this folder.
bool stops_climb(const std::string& folder, const std::optional<std::string>& home) {
  if (same_path(folder, "/Volumes") || same_path(folder, "/Users")) return true;
  return home && same_path(folder, *home);
}

std::optional<std::string> real_parent(const std::string& path) {
  auto parent = parent_path(path);
  if (!parent || parent->empty()) return std::nullopt;
  return parent;
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

// The originals of the known map in path order, as the grading takes them.
std::vector<Original> in_path_order(const std::map<std::string, Original>& known) {
  std::vector<Original> list;
  list.reserve(known.size());
  for (const auto& [path, original] : known) list.push_back(original);
  return list;
}

// The folder and one level of subfolders, up to three ancestors four levels deep, and the
// folder's chosen originals folders; the RAW files found there join a copy of the known
// originals.
OutwardResult outward_search(const std::string& folder, const std::map<std::string, Original>& known,
                             const std::set<std::string>& batch_paths, const FolderAnswer* answer,
                             OriginalsPassStats& stats) {
  MediaScan scan;
  scan_folder_tree(scan, folder, kOutwardOwnDepth);
  const auto home = home_folder();
  std::string from = folder;
  for (int climbed = 0; climbed < kOutwardAncestors; ++climbed) {
    auto parent = real_parent(from);
    if (!parent || !real_parent(*parent) || same_path(*parent, "/") || stops_climb(*parent, home)) break;
    scan_folder_tree(scan, *parent, kOutwardAncestorDepth);
    from = *parent;
  }
  if (answer) {
    for (const auto& chosen : answer->originals_folders) scan_folder_tree(scan, chosen, kOutwardAncestorDepth);
  }

  std::map<std::string, Original> candidates = known;
  std::set<std::string> found(scan.found.begin(), scan.found.end());  // path-text order
  FolderListings listings;
  uint64_t counted = 0;
  for (const auto& file : found) {
    if (!is_outward_raw_extension(file)) continue;
    if (batch_paths.count(file)) continue;
    if (counted >= kOutwardRawFiles) {
      scan.truncated = true;
      break;
    }
    ++counted;
    const std::string text = utf8_lossy(file);
    if (candidates.count(text)) continue;
    candidates[text] = build_original_record(file, raw_format_label(file).value_or("MXF"), listings);
  }
  stats.entries_listed += scan.entries;
  ++stats.outward_searches;
  return {in_path_order(candidates), scan.truncated};
}

ClipJob proxy_clip_job(const std::string& file, const std::string& relative_dir, MediaClassification facts,
                       uint64_t size) {
  ClipJob job;
  job.source = file;
  job.relative_dir = relative_dir;
  job.media = std::move(facts);
  job.source_size = size;
  return job;
}

uint64_t size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool has_needs_file(const std::vector<SkippedFile>& needs, const std::string& path) {
  for (const auto& entry : needs) {
    if (entry.file == path) return true;
  }
  return false;
}

}  // namespace

std::optional<FileChangeStamp> file_change_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0) return std::nullopt;
  FileChangeStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = static_cast<StampNanos>(st.st_mtim.tv_sec) * 1000000000u + static_cast<StampNanos>(st.st_mtim.tv_nsec);
  return stamp;
}

std::string proxy_relative_dir(const std::map<std::string, Original>& originals, const std::string& original_path) {
  auto original = originals.find(original_path);
  if (original == originals.end()) return "";
  return file_name_of(original->second.folder).value_or("");
}

void name_recorded_proxy_folders(const OriginalsStore& store, std::vector<ClipJob>& jobs) {
  for (auto& job : jobs) {
    if (!job.relative_dir.empty()) continue;
    const std::string text = utf8_lossy(job.source);
    std::optional<std::string> original;
    if (auto link = store.links.find(text); link != store.links.end()) original = link->second.original_path;
    else if (auto review = store.reviews.find(text); review != store.reviews.end()) original = review->second.original_path;
    if (original) job.relative_dir = proxy_relative_dir(store.originals, *original);
  }
}

std::vector<Original> originals_with_raw_beside(const std::map<std::string, Original>& known,
                                                const std::set<std::string>& listed) {
  std::map<std::string, Original> candidates = known;
  FolderListings listings;
  for (const auto& file : listed) {
    auto label = raw_format_label(file);
    if (!label) continue;
    const std::string text = utf8_lossy(file);
    if (!candidates.count(text)) candidates[text] = build_original_record(file, *label, listings);
  }
  return in_path_order(candidates);
}

bool names_known_original(const MatchRow& row, const std::map<std::string, Original>& known) {
  if (!row.original_path) return false;
  if (known.count(*row.original_path)) return true;
  if (row.confidence != "ambiguous") return false;
  return std::any_of(row.candidates.begin(), row.candidates.end(),
                     [&](const std::string& path) { return known.count(path) > 0; });
}

std::string found_proxies_notice(uint64_t count, const std::string& raw_class) {
  return fmt::format("Found {} proxies for the {} folder \u2014 analysing them for the originals.", count, raw_class);
}

ProbedFiles probe_proxies_ahead(const std::vector<ClipJob>& jobs, const std::vector<SkippedFile>& skipped,
                                const std::string& probe_program) {
  ProbedFiles out;
  if (skipped.empty()) return out;
  MediaScan scan;
  std::set<std::string> batch_paths;
  for (const auto& job : jobs) batch_paths.insert(job.source);
  for (const auto& entry : skipped) find_media_files(entry.folder, scan);
  std::vector<std::string> files;
  std::vector<FileChangeStamp> stamps;
  for (const auto& file : scan.found) {
    if (batch_paths.count(file) || raw_format_label(file)) continue;
    if (files.size() >= kProxySearchProbes) break;
    auto stamp = file_change_stamp(file);
    if (!stamp) continue;
    files.push_back(file);
    stamps.push_back(*stamp);
  }
  auto answers = probe_media_streams_list(probe_program, files);
  for (size_t i = 0; i < files.size(); ++i) out.emplace(files[i], ProbedFile{stamps[i], std::move(answers[i])});
  return out;
}

namespace {

using FolderAnswers = std::map<std::string, FolderAnswer>;

const FolderAnswer* answer_of(const FolderAnswers& answers, const std::string& folder) {
  auto it = answers.find(folder);
  return it == answers.end() ? nullptr : &it->second;
}

bool answered_originals(const FolderAnswers& answers, const std::string& folder) {
  const FolderAnswer* answer = answer_of(answers, folder);
  return answer && answer->decision == "originals";
}

// The user's folder answers: each proxy set takes its folder's; a folder answered as originals
// drops the unreviewed matches of the files analysed in it.
void apply_folder_answers(OriginalsStore& store, const FolderAnswers& answers) {
  for (const auto& [folder, answer] : answers) {
    if (auto set = store.proxy_sets.find(folder); set != store.proxy_sets.end()) set->second.answer = answer.decision;
    if (answer.decision != "originals") continue;
    std::vector<std::string> dropped;
    for (const auto& [key, row] : store.reviews) {
      auto parent = parent_path(row.analysed_path);
      if (!row.reviewed && parent && same_path(*parent, folder)) dropped.push_back(key);
    }
    for (const auto& key : dropped) {
      store.reviews.erase(key);
      store.links.erase(key);
    }
  }
}

// Originals known in this run: every job's, this job's last so that its entries win.
std::map<std::string, Original> known_originals(const OriginalsRuntime& originals, const OriginalsStore& store) {
  std::map<std::string, Original> known;
  for (const auto& [job, other] : originals.job_stores) {
    for (const auto& [key, original] : other.originals) known[original.path] = original;
  }
  for (const auto& [key, original] : store.originals) known[original.path] = original;
  return known;
}

// The proxy files to probe, in path order up to the probe limit (`truncated` says it was
// reached): neither in the batch nor RAW, nor in a folder answered as originals.
std::vector<std::string> proxy_files_to_probe(const std::set<std::string>& proxy_files,
                                              const std::set<std::string>& batch_paths, const FolderAnswers& answers,
                                              bool& truncated) {
  std::vector<std::string> to_probe;
  for (const auto& file : proxy_files) {
    if (batch_paths.count(file) || raw_format_label(file)) continue;
    if (auto parent = parent_path(file); parent && answered_originals(answers, *parent)) continue;
    if (to_probe.size() >= kProxySearchProbes) {
      truncated = true;
      break;
    }
    to_probe.push_back(file);
  }
  return to_probe;
}

// The facts of each file, in order: answers probed ahead stand for files that kept their stamp
// (each answer is used once); the rest are probed now, side by side.
std::vector<std::optional<Result<MediaClassification>>> probe_files(const std::vector<std::string>& to_probe,
                                                                    const std::string& probe_program,
                                                                    ProbedFiles* ahead) {
  std::vector<std::optional<Result<MediaClassification>>> probed(to_probe.size());
  std::vector<std::string> now;
  std::vector<size_t> now_at;
  for (size_t i = 0; i < to_probe.size(); ++i) {
    if (ahead) {
      auto found = ahead->find(to_probe[i]);
      if (found != ahead->end()) {
        auto stamp = file_change_stamp(to_probe[i]);
        if (stamp && *stamp == found->second.stamp) probed[i].emplace(std::move(found->second.facts));
        ahead->erase(found);
        if (probed[i]) continue;
      }
    }
    now.push_back(to_probe[i]);
    now_at.push_back(i);
  }
  auto answers = probe_media_streams_list(probe_program, now);
  for (size_t k = 0; k < now.size(); ++k) probed[now_at[k]].emplace(std::move(answers[k]));
  return probed;
}

// The proxies beside the batch's originals join the batch (and `batch_paths`) when they match a
// known original; a proxy of an original lying beside the job's, which nobody dropped, stays out.
void add_proxies_beside(std::vector<ClipJob>& jobs, std::set<std::string>& batch_paths,
                        const std::map<std::string, Original>& known, const std::vector<std::string>& to_probe,
                        std::vector<std::optional<Result<MediaClassification>>>& probed,
                        const std::vector<Original>& candidates) {
  for (size_t i = 0; i < to_probe.size(); ++i) {
    const std::string& file = to_probe[i];
    auto& facts = *probed[i];
    if (!facts) continue;
    const uint64_t size = size_or_zero(file);
    const bool proxy_like = proxy_signal(file, *facts, size).has_value();
    MatchRow row = rank_original_candidates(file, facts->signals, candidates, "", proxy_like);
    if (!names_known_original(row, known)) continue;
    jobs.push_back(proxy_clip_job(file, proxy_relative_dir(known, *row.original_path), std::move(*facts), size));
    batch_paths.insert(file);
  }
}

// Whether a known original shares the file's stem, or its timecode and reel.
bool names_recorded_original(const std::map<std::string, Original>& known, const std::string& path,
                             const OriginSignals& signals) {
  const std::string stem = strip_proxy_suffix(path, "");
  for (const auto& [key, original] : known) {
    if (original.stem == stem || (!signals.timecode.empty() && !signals.reel.empty() &&
                                  signals.timecode == original.timecode && signals.reel == original.reel)) {
      return true;
    }
  }
  return false;
}

// What the linking of the batch's files shares: the known originals, the batch's files, the
// outward searches made so far (one per folder) and the proxies found, per RAW class (the
// originals dropped) or per class and folder (the originals found).
struct LinkSearch {
  const std::map<std::string, Original>& known;
  std::vector<Original> known_list;  // path order
  const std::set<std::string>& batch_paths;
  const FolderAnswers& answers;
  const std::vector<SkippedFile>& skipped;
  bool proxy_scan_truncated = false;
  OriginalsPassStats& stats;
  std::map<std::string, OutwardResult, PathOrder> search_cache;
  std::map<std::string, uint64_t> found_counts;
  std::map<std::pair<std::string, std::string>, uint64_t> linked_counts;
};

// One file of the batch against the known originals, then around its folder; its match row,
// proxy set and original go into the store.
void link_batch_file(OriginalsStore& store, const ClipJob& job, LinkSearch& search) {
  const std::string& path = job.source;
  if (auto review = store.reviews.find(path); review != store.reviews.end() && review->second.reviewed) return;
  const std::string folder = real_parent(path).value_or("");
  const FolderAnswer* answer = answer_of(search.answers, folder);
  if (answer && answer->decision == "originals") return;
  const auto signal = proxy_signal(path, job.media, job.source_size);
  const OriginSignals& signals = job.media.signals;
  if (!names_recorded_original(search.known, path, signals) && !signal) return;
  const bool proxy_like = signal.has_value();

  MatchRow row = rank_original_candidates(path, signals, search.known_list, "", proxy_like);
  std::string scope = "near";
  const std::vector<Original>* graded_against = &search.known_list;
  // A match by folder alone names whichever known original lies near; the originals around
  // the folder (a proxy of another camera's clip finds its own by name or media signals) decide.
  if (!row.original_path || row.confidence == "ambiguous" || row.matched_by == "folder") {
    auto cached = search.search_cache.find(folder);
    if (cached == search.search_cache.end()) {
      cached = search.search_cache
                   .emplace(folder, outward_search(folder, search.known, search.batch_paths, answer, search.stats))
                   .first;
    }
    row = rank_original_candidates(path, signals, cached->second.candidates, "", proxy_like);
    graded_against = &cached->second.candidates;
    scope = "outward";
    if (cached->second.limited || search.proxy_scan_truncated) {
      if (row.original_path) row.confidence = "ambiguous";
      store.search_notes.push_back(
          fmt::format("Search limit reached near {} \u2014 review suggested matches.", utf8_lossy(folder)));
    }
  }
  row.search_scope = scope;

  if (row.original_path) {
    for (const Original& candidate : *graded_against) {
      if (candidate.path != *row.original_path) continue;
      store.originals[candidate.path] = candidate;
      if (row.confidence != "ambiguous") {
        const std::string raw_class = camera_raw_class(candidate.format);
        if (has_needs_file(search.skipped, candidate.path)) ++search.found_counts[raw_class];
        else ++search.linked_counts[{raw_class, candidate.folder}];
      }
      break;
    }
  }
  if (row.original_path || signal) {
    auto [set, created] = store.proxy_sets.try_emplace(folder);
    if (created) {
      set->second.folder = folder;
      set->second.signal = signal.value_or("recorded-original");
      set->second.answer = answer ? answer->decision : std::string();
    }
    if (row.original_path) set->second.answer = "located";
    record_match_row(store, row);
  }
}

// The originals no link points at still need proxies; the user hears the proxies found.
void tell_needs_and_notices(OriginalsPassResult& result, const OriginalsStore& store, const LinkSearch& search) {
  std::set<std::string> linked;
  for (const auto& [key, link] : store.links) linked.insert(link.original_path);
  for (const auto& row : originals_without_proxies(store, linked)) result.needs.push_back({row.file, row.folder, row.format});
  for (const auto& [raw_class, count] : search.found_counts) {
    result.notices.push_back(found_proxies_notice(count, raw_class));
  }
  for (const auto& [key, count] : search.linked_counts) {
    result.notices.push_back(fmt::format("Linked {} proxies to their {} originals in {}.", count, key.first, key.second));
  }
}

// What the pass saw, with the stamps the files had, for the watch's later passes.
void remember_seen_files(OriginalsRuntime& originals, const std::vector<ClipJob>& jobs,
                         const std::set<std::string>& proxy_files) {
  for (const auto& job : jobs) {
    if (auto stamp = file_change_stamp(job.source)) originals.seen_files[job.source] = *stamp;
  }
  for (const auto& file : proxy_files) {
    if (auto stamp = file_change_stamp(file)) originals.seen_files[file] = *stamp;
  }
}

}  // namespace

Result<OriginalsPassResult> scan_and_link_originals(const std::string& runtime_folder, std::vector<ClipJob>& jobs,
                                                    std::vector<SkippedFile> skipped, const std::string& probe_program,
                                                    OriginalsRuntime& originals, OriginalsPassStats* stats_out,
                                                    ProbedFiles* ahead) {
  OriginalsPassStats stats;
  const FolderAnswers& answers = originals.folder_answers;

  // The job's store, without the notes of earlier passes.
  auto read = read_originals_registry(runtime_folder);
  if (!read) return err(read.error());
  OriginalsStore store = std::move(*read);
  store.search_notes.clear();
  apply_folder_answers(store, answers);

  // The batch's own originals.
  if (!skipped.empty()) {
    FolderListings listings;
    for (const auto& entry : skipped) store.originals[entry.file] = build_original_record(entry.file, entry.format, listings);
    if (Status saved = save_originals_store(runtime_folder, store); !saved) return err(saved.error());
  }
  const std::map<std::string, Original> known = known_originals(originals, store);

  // Proxies beside the batch's originals; the probes run side by side and the grading takes
  // their answers in path order.
  MediaScan proxy_scan;
  std::set<std::string> batch_paths;
  for (const auto& job : jobs) batch_paths.insert(job.source);
  for (const auto& entry : skipped) find_media_files(entry.folder, proxy_scan);
  const std::set<std::string> proxy_files(proxy_scan.found.begin(), proxy_scan.found.end());
  {
    const std::vector<Original> candidates = originals_with_raw_beside(known, proxy_files);
    const std::vector<std::string> to_probe = proxy_files_to_probe(proxy_files, batch_paths, answers, proxy_scan.truncated);
    stats.probes += to_probe.size();
    auto probed = probe_files(to_probe, probe_program, ahead);
    add_proxies_beside(jobs, batch_paths, known, to_probe, probed, candidates);
  }
  stats.entries_listed += proxy_scan.entries;

  LinkSearch search{known, in_path_order(known), batch_paths, answers, skipped, proxy_scan.truncated, stats, {}, {}, {}};
  for (size_t i = 0; i < jobs.size(); ++i) link_batch_file(store, jobs[i], search);

  OriginalsPassResult result;
  result.output_dir = runtime_folder;
  tell_needs_and_notices(result, store, search);

  // Search notes sorted, each once; the store saved when it holds anything.
  std::sort(store.search_notes.begin(), store.search_notes.end());
  store.search_notes.erase(std::unique(store.search_notes.begin(), store.search_notes.end()), store.search_notes.end());
  result.has_records = !store.originals.empty() || !store.proxy_sets.empty() || !store.links.empty();
  if (result.has_records) {
    if (Status saved = save_originals_store(runtime_folder, store); !saved) return err(saved.error());
  }

  remember_seen_files(originals, jobs, proxy_files);
  originals.job_stores[runtime_folder] = store;
  result.store = std::move(store);
  if (stats_out) *stats_out = stats;
  return result;
}

}  // namespace vl
