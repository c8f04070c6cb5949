#include "jobfiles/gate.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <cmath>

#include <fmt/core.h>

#include "jobfiles/artifacts.h"
#include "jobfiles/cloud.h"
#include "jobfiles/evidence.h"
#include "jobfiles/guard_scan.h"
#include "jobfiles/job_identity.h"
#include "jobfiles/lock.h"
#include "jobfiles/recovery.h"
#include "jobfiles/repair.h"
#include "jobfiles/resolution_cache.h"
#include "jobfiles/save_relinked.h"
#include "jobfiles/search.h"
#include "jobfiles/worker_client.h"
#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/paths.h"
#include "platform/machine.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFolderEntryLimit = 10000;
constexpr size_t kCandidateLimit = 4096;
constexpr size_t kRepairBackupFolders = 6;

nlohmann::ordered_json lossy_texts(const std::vector<std::string>& texts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& text : texts) out.push_back(utf8_lossy(text));
  return out;
}

// Every trace of earlier portability work, in path order, each once.
std::vector<std::string> historical_traces(const std::string& job_folder) {
  std::vector<std::string> traces = find_historical_artifacts(job_folder);
  for (const auto& backup : find_legacy_backups(job_folder)) traces.push_back(backup.path);
  for (const auto& stage : find_stage_files(job_folder)) traces.push_back(stage.path);
  if (auto journals = find_legacy_journal(job_folder); journals.ok()) {
    traces.insert(traces.end(), journals->begin(), journals->end());
  }
  sort_paths(traces);
  traces.erase(std::unique(traces.begin(), traces.end(),
                           [](const std::string& a, const std::string& b) { return same_path(a, b); }),
               traces.end());
  return traces;
}

size_t backup_folder_count(const std::string& job_folder) {
  size_t count = 0;
  LimitedDirReader reader(transaction_backups_folder(job_folder), UINT64_MAX);
  while (auto entry = next_limited_entry(reader)) {
    if (entry->kind == DirEntry::Kind::folder && entry->name != ".stage") ++count;
  }
  return count;
}

// The breadth-first walk for files with the wanted names; candidates by name key, in the order found.
CandidateIndex search_folders(const SearchPlan& plan, const std::set<std::string>& wanted, SearchBudget& budget) {
  struct Pending {
    std::string folder;
    uint32_t depth;
    uint32_t max_depth;
  };
  CandidateIndex index;
  size_t candidates = 0;
  std::set<std::string> visited;
  std::deque<Pending> queue;
  for (const auto& root : plan.roots) queue.push_back({root.path, 0, root.max_depth});
  while (!queue.empty()) {
    Pending next = std::move(queue.front());
    queue.pop_front();
    if (is_inside_job_backups(next.folder)) continue;
    if (check_search_budgets(budget)) return index;
    if (visited.size() >= plan.directory_budget) {
      add_search_note(budget, fmt::format("search directory budget reached ({})", plan.directory_budget));
      budget.truncated = true;
      return index;
    }
    if (!visited.insert(canonical_or_given(next.folder)).second) continue;
    LimitedDirReader reader(next.folder, kFolderEntryLimit);
    if (!reader.opened()) continue;
    std::vector<DirEntry> entries;
    while (auto entry = next_limited_entry(reader)) entries.push_back(std::move(*entry));
    if (entries.size() >= kFolderEntryLimit) {
      add_search_note(budget, fmt::format("per-directory entry budget reached in {}", next.folder));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
      ++budget.entries_scanned;
      if (check_search_budgets(budget)) return index;
      if (entry.kind == DirEntry::Kind::folder) {
        if (next.depth < next.max_depth && !is_inside_job_backups(entry.path)) {
          queue.push_back({entry.path, next.depth + 1, next.max_depth});
        }
      } else if (entry.kind == DirEntry::Kind::regular) {
        std::string key = normalize_path_text(entry.name);
        if (wanted.count(key) == 0) continue;
        if (candidates >= kCandidateLimit) {
          add_search_note(budget, fmt::format("search candidate budget reached ({})", kCandidateLimit));
          budget.truncated = true;
          return index;
        }
        index[key].push_back(entry.path);
        ++candidates;
      }
    }
  }
  return index;
}

struct CacheInUse {
  std::string path;
  ResolutionCache loaded;
  bool stale_identity = false;  // this job's own cache, written before its moment list changed
};

// Whether every path the cache resolves is a source of this job. The job identity is a digest of
// the moments' clips, so it changes whenever a batch, an import or an edit changes the moment
// list; the cache this job wrote before such a change then carries the earlier identity but only
// this job's own recorded paths. One written for another job names sources this job lacks.
bool resolves_only_these_sources(const ResolutionCache& cache, const SourceEvidenceMap& sources) {
  return std::all_of(cache.resolved_paths.begin(), cache.resolved_paths.end(),
                     [&](const auto& entry) { return sources.count(entry.first) != 0; });
}

// The trusted cache of this identity, or an empty one (with a warning when a file was refused).
// The job's own cache of an earlier identity is taken (its paths are only candidates, each
// verified again) and rewritten under the current identity.
CacheInUse load_resolution_cache(const std::string& job_folder, const std::string& identity,
                                 const SourceEvidenceMap& sources, std::vector<std::string>& warnings) {
  CacheInUse cache{resolution_cache_path(job_folder), ResolutionCache{1, identity, 0, {}}};
  if (!stat_exists(cache.path)) return cache;
  struct stat st {};
  if (::stat(cache.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kResolutionCacheReadCap) {
    warnings.push_back(fmt::format("Ignored corrupt relink cache {}; it will be rebuilt.", cache.path));
    return cache;
  }
  auto bytes = read_job_file_via_worker(cache.path);
  auto parsed = bytes.ok() ? parse_resolution_cache(*bytes) : Result<ResolutionCache>(err(bytes.error()));
  if (parsed.ok() && parsed->version == 1 && parsed->job_identity == identity) {
    cache.loaded = std::move(*parsed);
  } else if (parsed.ok() && parsed->version == 1 && resolves_only_these_sources(*parsed, sources)) {
    cache.loaded.resolved_paths = std::move(parsed->resolved_paths);
    cache.stale_identity = true;
  } else {
    warnings.push_back(fmt::format("Ignored corrupt relink cache {}; it will be rebuilt.", cache.path));
  }
  return cache;
}

// In-place fingerprints run over a few workers side by side (the open's own among them), one
// for every so many sources.
constexpr size_t kFingerprintsPerWorker = 64;
constexpr size_t kFingerprintWorkers = 4;
// A session file of this size or more lists enough sources to start those workers early; each
// source takes at least this many bytes of it.
constexpr uint64_t kLargeSessionBytes = 65536;
constexpr uint64_t kSessionBytesPerSource = 512;

// As many workers as the fingerprints call for, up to the cores left idle: on a machine already
// busy, a worker's start costs more than the files it would take from the others.
int fingerprint_workers(uint64_t fingerprints) {
  auto& machine = system_machine();
  double busy = machine.load_average().value_or(0.0);
  long idle = machine.online_cpus() - static_cast<long>(std::ceil(std::max(busy, 0.0)));
  const uint64_t most = static_cast<uint64_t>(std::clamp<long>(idle, 1, static_cast<long>(kFingerprintWorkers)));
  return static_cast<int>(std::clamp<uint64_t>(fingerprints / kFingerprintsPerWorker, 1, most));
}

// A large job has its fingerprint workers started before its files are read, so that their
// start overlaps the reading.
void start_workers_for_large_job(const std::string& job_folder) {
  uint64_t bytes = 0;
  for (const char* session : {"data/session.json", "data/Velloran_session.json"}) {
    struct stat st {};
    const std::string path = child_path(job_folder, session);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes = std::max(bytes, static_cast<uint64_t>(st.st_size));
  }
  if (bytes < kLargeSessionBytes) return;
  if (int workers = fingerprint_workers(bytes / kSessionBytesPerSource); workers > 1) {
    start_spare_portability_workers(workers - 1);  // the open's own worker is one of them
  }
}

bool carries_fingerprint(const SourceEvidence& evidence) {
  return (evidence.fingerprint && !evidence.fingerprint->empty()) ||
         (evidence.full_fingerprint_sha256 && !evidence.full_fingerprint_sha256->empty());
}

// Byte-identical copies of one clip: two recorded sources resolved to one file would come back
// as one row. Each file goes to one of them, the file whose path ends most like the source's
// recorded one first (a source found in place ends exactly like it); a source left without a
// file of its own stays unresolved, named by its recorded path.
void settle_shared_files(const std::string& job_folder, const SourceEvidenceMap& sources, ResolutionMap& resolutions,
                         PortabilityReport& report) {
  std::map<std::string, std::vector<std::string>> claims;  // file → the recorded sources resolved to it
  for (const auto& [recorded, resolved] : resolutions) claims[resolved.path].push_back(recorded);
  std::set<std::string> contenders;
  std::set<std::string> held;  // files of sources that share theirs with none
  for (const auto& [file, recorded] : claims) {
    if (recorded.size() > 1) {
      contenders.insert(recorded.begin(), recorded.end());
    } else {
      held.insert(file);
    }
  }
  if (contenders.empty()) return;
  struct Pairing {
    size_t likeness;
    std::string recorded, file;
  };
  std::vector<Pairing> pairings;
  for (const auto& recorded : contenders) {
    for (const auto& file : resolutions.at(recorded).matches) {
      if (held.count(file) == 0) pairings.push_back({place_likeness(recorded, file), recorded, file});
    }
  }
  std::stable_sort(pairings.begin(), pairings.end(), [](const Pairing& a, const Pairing& b) {
    if (a.likeness != b.likeness) return a.likeness > b.likeness;
    if (a.recorded != b.recorded) return path_order_less(a.recorded, b.recorded);
    return path_order_less(a.file, b.file);
  });
  std::map<std::string, std::string> placed;  // recorded source → its file
  std::set<std::string> given;
  for (const auto& pairing : pairings) {
    if (placed.count(pairing.recorded) != 0 || given.count(pairing.file) != 0) continue;
    placed[pairing.recorded] = pairing.file;
    given.insert(pairing.file);
  }
  for (const auto& recorded : contenders) {
    const SourceEvidence& evidence = sources.at(recorded);
    auto found = placed.find(recorded);
    if (found != placed.end() && found->second != resolutions.at(recorded).path) {
      auto moved = resolved_source_at(job_folder, evidence, found->second);
      if (moved.ok()) {
        moved->matches = resolutions.at(recorded).matches;
        resolutions[recorded] = std::move(*moved);
        continue;
      }
    } else if (found != placed.end()) {
      continue;
    }
    std::vector<std::string> files = resolutions.at(recorded).matches;
    resolutions.erase(recorded);
    report.unresolved_sources.push_back(recorded);
    report.resolution_issues.push_back(fmt::format(
        "{}: the files with its bytes ({}) are the places of other sources of this job", recorded, join_texts(files, ", ")));
  }
}

}  // namespace

nlohmann::ordered_json portability_report_json(const PortabilityReport& r) {
  nlohmann::ordered_json out;
  out["enabled"] = r.enabled;
  out["totalSources"] = r.total_sources;
  out["resolvedSources"] = r.resolved_sources;
  out["unresolvedSources"] = lossy_texts(r.unresolved_sources);
  out["upgraded"] = r.upgraded;
  out["rewrittenFiles"] = lossy_texts(r.rewritten_files);
  out["resolvedPaths"] = lossy_texts(r.resolved_paths);
  out["resolutionIssues"] = lossy_texts(r.resolution_issues);
  out["searchTruncated"] = r.search_truncated;
  out["searchNotes"] = lossy_texts(r.search_notes);
  out["effectiveRoot"] = utf8_lossy(r.effective_root);
  out["cloudJob"] = r.cloud_job;
  out["cacheUpdated"] = r.cache_updated;
  out["cachePath"] = utf8_lossy(r.cache_path);
  out["jobIdentity"] = r.job_identity;
  out["canPersistIntoJob"] = r.can_persist_into_job;
  out["artifactWarnings"] = lossy_texts(r.artifact_warnings);
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  for (const auto& [recorded, resolved] : r.resolved_source_paths) paths[utf8_lossy(recorded)] = utf8_lossy(resolved);
  out["resolvedSourcePaths"] = std::move(paths);
  out["sampledChecks"] = r.sampled_checks;
  out["fullHashes"] = r.full_hashes;
  out["cacheHits"] = r.cache_hits;
  if (r.elapsed_ms) out["elapsedMs"] = *r.elapsed_ms;
  return out;
}

namespace {

// Traces of earlier versions: a shared copy is refused, a local one (or one with too many
// backup folders) repaired under the lock.
Status handle_historical_traces(const std::string& job_folder, PortabilityReport& report) {
  const auto traces = historical_traces(job_folder);
  if (report.cloud_job && !traces.empty()) {
    std::vector<std::string> shown;
    for (const auto& trace : traces) shown.push_back(utf8_lossy(trace));
    return err(fmt::format(
        "Shared/cloud job not opened: historical Velloran working-copy or transaction debris was found ({}). Copy the "
        "job to a local folder and reopen it to quarantine/migrate these artifacts, then replace the shared copy only "
        "after reviewing the recovered job.",
        join_texts(shown, ", ")));
  }
  if (!report.cloud_job && (!traces.empty() || backup_folder_count(job_folder) >= kRepairBackupFolders)) {
    auto notes = repair_local_job(job_folder);
    if (!notes.ok()) return err(notes.error());
    report.artifact_warnings = std::move(*notes);
  }
  return {};
}

// The job's sources: session and manifest references, with what guards and logs add to them.
// The job's identity comes from the manifest the scan read; without one the job folder is asked.
Result<SourceEvidenceMap> read_sources_and_identity(const std::string& job_folder, PortabilityReport& report) {
  auto scan = scan_job_guards(job_folder);
  if (!scan.ok()) return err(scan.error());
  report.artifact_warnings.insert(report.artifact_warnings.end(), scan->messages.begin(), scan->messages.end());
  SourceEvidenceMap sources;
  SourceEvidenceMap diagnostics;
  const GuardEntry* manifest = nullptr;
  for (const auto& entry : scan->entries) {
    bool secondary = entry.kind == "guard" || entry.kind == "jsonl";
    if (Status read = collect_guard_entry(entry, secondary ? diagnostics : sources); !read.ok()) {
      return err(read.error());
    }
    if (entry.kind == "manifest" && entry.content) manifest = &entry;
  }
  for (const auto& [path, evidence] : diagnostics) {
    if (auto main = sources.find(path); main != sources.end()) merge_source_evidence(main->second, evidence);
  }
  report.total_sources = sources.size();
  auto identity = manifest != nullptr ? Result<std::optional<std::string>>(job_identity_of_manifest(manifest->content->document))
                                      : compute_job_identity(job_folder);
  if (!identity.ok()) return err(identity.error());
  report.job_identity = identity->value_or("");
  return sources;
}

// The in-place checks whose sampled fingerprints can be read ahead: regular files of the size
// recorded, with a fingerprint to compare.
std::vector<PortabilityItem> sampled_checks_ahead(const SourceEvidenceMap& sources) {
  std::vector<PortabilityItem> in_place;
  for (const auto& [path, evidence] : sources) {
    if (!evidence.conflicts.empty() || path.empty() || path[0] != '/' || !carries_fingerprint(evidence)) continue;
    if (!evidence.fingerprint || evidence.fingerprint->empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (evidence.size_bytes && *evidence.size_bytes != static_cast<uint64_t>(st.st_size)) continue;
    in_place.push_back({"sample", path, kSampledFingerprintDeadline});
  }
  return in_place;
}

// Resolution: each source in place, by its relative hint or its cached path first; then a folder
// search by file name for what is left. What stays unresolved goes into the report with why.
ResolutionMap resolve_sources(const std::string& job_folder, const SourceEvidenceMap& sources,
                              const std::optional<std::string>& search_root, const std::optional<std::string>& probe,
                              const std::optional<CacheInUse>& cache, SearchBudget& budget, bool thorough,
                              PortabilityReport& report) {
  ResolutionMap resolutions;
  // A file the cache gives to two of this job's sources is the place of one of them at most: both
  // are looked for again.
  std::map<std::string, size_t> cached_claims;
  if (cache) {
    for (const auto& [recorded, resolved] : cache->loaded.resolved_paths) {
      if (sources.count(recorded) != 0) ++cached_claims[canonical_or_given(resolved)];
    }
  }
  auto cached_candidate = [&](const SourceEvidence& evidence) -> std::optional<std::string> {
    if (!cache || cache->loaded.resolved_paths.empty() || !carries_fingerprint(evidence)) return std::nullopt;
    auto hit = cache->loaded.resolved_paths.find(evidence.path);
    if (hit == cache->loaded.resolved_paths.end()) return std::nullopt;
    if (auto claims = cached_claims.find(canonical_or_given(hit->second)); claims != cached_claims.end() && claims->second > 1) {
      return std::nullopt;
    }
    return hit->second;
  };
  auto record = [&](const SourceEvidence& evidence, ResolvedSource resolved) {
    if (!evidence.complete) report.upgraded = true;
    resolutions[evidence.path] = std::move(resolved);
  };
  std::vector<const SourceEvidence*> unresolved;
  const CandidateIndex no_candidates;
  for (const auto& [path, evidence] : sources) {
    auto verified = verify_source_identity(job_folder, evidence, no_candidates, probe, cached_candidate(evidence),
                                           budget, thorough);
    if (verified.ok()) {
      record(evidence, std::move(*verified));
    } else {
      unresolved.push_back(&evidence);
    }
  }

  std::set<std::string> wanted;
  for (const auto* evidence : unresolved) {
    if (std::string key = source_name_key(evidence->path); !key.empty()) wanted.insert(key);
  }
  CandidateIndex index;
  if (!wanted.empty()) index = search_folders(choose_search_roots(job_folder, search_root), wanted, budget);
  for (const auto* evidence : unresolved) {
    auto verified =
        verify_source_identity(job_folder, *evidence, index, probe, cached_candidate(*evidence), budget, thorough);
    if (verified.ok()) {
      record(*evidence, std::move(*verified));
    } else {
      report.unresolved_sources.push_back(evidence->path);
      report.resolution_issues.push_back(verified.error());
    }
  }
  settle_shared_files(job_folder, sources, resolutions, report);
  std::sort(report.unresolved_sources.begin(), report.unresolved_sources.end());
  return resolutions;
}

// The report's resolved paths: each recorded path's resolution, and the distinct resolved paths.
void report_resolutions(PortabilityReport& report, const ResolutionMap& resolutions) {
  for (const auto& [recorded, resolved] : resolutions) {
    report.resolved_source_paths[recorded] = resolved.path;
    report.resolved_paths.push_back(resolved.path);
  }
  std::sort(report.resolved_paths.begin(), report.resolved_paths.end());
  report.resolved_paths.erase(std::unique(report.resolved_paths.begin(), report.resolved_paths.end()),
                              report.resolved_paths.end());
  report.resolved_sources = resolutions.size();
}

// The relink cache takes the resolutions when they changed it (or it was written under an
// earlier identity); a cache that cannot be written leaves this session resolved all the same.
void update_resolution_cache(const std::string& job_folder, const CacheInUse& cache, const ResolutionMap& resolutions,
                             PortabilityReport& report) {
  std::map<std::string, std::string> updated = cache.loaded.resolved_paths;
  for (const auto& [recorded, resolved] : resolutions) updated[recorded] = resolved.path;
  if (updated == cache.loaded.resolved_paths && !cache.stale_identity) return;
  ResolutionCache next{1, report.job_identity, unix_ms_now(), std::move(updated)};
  if (Status written = write_resolution_cache(job_folder, cache.path, next); written.ok()) {
    report.cache_updated = true;
  } else {
    report.artifact_warnings.push_back(
        fmt::format("Relink cache could not be updated; this session remains resolved: {}", written.error()));
  }
}

uint64_t ms_since(Clock::time_point started) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

void print_resolve_figures(const PortabilityReport& report, uint64_t elapsed) {
  std::fprintf(stderr, "reopen-resolve: sources=%llu sampled=%llu full=%llu cache-hits=%llu ms=%llu\n",
               static_cast<unsigned long long>(report.total_sources),
               static_cast<unsigned long long>(report.sampled_checks),
               static_cast<unsigned long long>(report.full_hashes), static_cast<unsigned long long>(report.cache_hits),
               static_cast<unsigned long long>(elapsed));
  std::fflush(stderr);
}

}  // namespace

Result<PortabilityReport> check_portable_job(const std::string& job_folder, const std::optional<std::string>& search_root,
                                             const std::optional<std::string>& probe, bool portable_paths, uint8_t mode) {
  PortabilityReport report;
  if (!portable_paths) return report;
  const auto started = Clock::now();
  PortabilityWorkerScope worker;  // one worker process reads and checks everything the open needs
  report.enabled = true;
  report.cloud_job = is_shared_cloud_path(job_folder);
  report.can_persist_into_job = !report.cloud_job;
  report.effective_root = utf8_lossy(job_folder);
  start_workers_for_large_job(job_folder);
  if (Status traces = handle_historical_traces(job_folder, report); !traces) return err(traces.error());
  auto sources = read_sources_and_identity(job_folder, report);
  if (!sources) return err(sources.error());

  std::optional<CacheInUse> cache;
  if (!report.job_identity.empty() && !report.cloud_job) {
    cache = load_resolution_cache(job_folder, report.job_identity, *sources, report.artifact_warnings);
    report.cache_path = cache->path;
  }
  // The in-place checks' sampled fingerprints are read ahead (for many sources over a few workers
  // side by side) while the resolution decides one source after another as before.
  const std::vector<PortabilityItem> in_place = sampled_checks_ahead(*sources);
  PortabilityAnswersAhead sampled_ahead(in_place, fingerprint_workers(in_place.size()));

  SearchBudget budget = search_budget_for(search_root.has_value());
  const bool thorough = search_root.has_value() || mode == kGateSave;
  const ResolutionMap resolutions =
      resolve_sources(job_folder, *sources, search_root, probe, cache, budget, thorough, report);
  report.search_notes = budget.notes;
  report.search_truncated = budget.truncated;
  report_resolutions(report, resolutions);
  if (cache) update_resolution_cache(job_folder, *cache, resolutions, report);

  if (mode == kGateSave && !report.cloud_job) {
    auto saved = save_relinked_job_files(job_folder, resolutions);
    if (!saved.ok()) return err(saved.error());
    report.artifact_warnings.insert(report.artifact_warnings.end(), saved->notes.begin(), saved->notes.end());
    report.rewritten_files = std::move(saved->rewritten_files);
  }

  report.sampled_checks = budget.sampled_checks;
  report.full_hashes = budget.full_hashes;
  report.cache_hits = budget.cache_hits;
  print_resolve_figures(report, ms_since(started));
  resolve_relink_targets(job_folder, report.cloud_job, report.job_identity, resolutions, *sources);
  report.elapsed_ms = ms_since(started);
  return report;
}

}  // namespace vl
