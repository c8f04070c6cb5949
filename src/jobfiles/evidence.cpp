/*
 * Gathers what job records say about each source file and tests files on disk against it, so that
 * a moved source can be found again. collect_source_evidence keeps one entry per recorded path and
 * merges repeats. verify_source_identity then tries the recorded path, the relative hint, the
 * cached path and the name index, in that order, with verify_candidate judging each file. The
 * SearchBudget passes through these calls and gathers charges and notes, and a note turns the
 * outcome of an index search into an error. resolved_source_at describes the file chosen.
 */
#include "jobfiles/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "base/privtmp.h"
#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/identity.h"
#include "jobfiles/portability_worker.h"
#include "jobfiles/worker_client.h"
#include "base/files.h"
#include "base/process.h"
#include "base/result.h"
#include "platform/file_flags.h"
#include "core/paths.h"

namespace vl {

namespace {

using nlohmann::json;

constexpr auto kDurationProbeDeadline = std::chrono::seconds(5);

// Text that is present but empty counts as absent, so verify_candidate skips that check instead of
// comparing a hash with nothing.
bool recorded(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// A value of another type is treated like a missing key, so a malformed record gives less evidence
// but no failure.
std::optional<std::string> string_at(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool path_order(const std::string& a, const std::string& b) { return path_order_less(a, b); }

// Sorts the paths in path order and drops every repeat of one file.
void sort_once_in_path_order(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), path_order);
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return same_path(a, b); }),
              paths.end());
}

Result<CandidateMatch> no_match() { return CandidateMatch::differs; }

// Reasons gathered along the way take the place of the general message, since they tell why a
// candidate was turned down.
Result<ResolvedSource> unresolved(const SourceEvidence& evidence, const std::vector<std::string>& errors) {
  if (errors.empty()) return err(fmt::format("{}: no identity-verified candidate found", evidence.path));
  return err(joined(errors, "; "));
}

// The folder names and the file name of a path, last first, each as the search keys names
// ("\" read as "/").
std::vector<std::string> names_from_end(const std::string& path) {
  // "D:\Clips\A.mov" gives "a.mov", "clips", "d:". Doubled or trailing slashes add no empty names,
  // because a name is kept only when it has characters.
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string> names;
  size_t end = slashed.size();
  while (end > 0) {
    size_t slash = slashed.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) names.push_back(normalize_path_text(slashed.substr(start, end - start)));
    if (slash == std::string::npos) break;
    end = slash;
  }
  return names;
}

}  // namespace

// Gives the key under which verify_source_identity looks in the candidate index:
// "C:\Media\Clip.MOV" becomes "clip.mov". Backslashes are turned first, so paths recorded on
// Windows split correctly. A path that ends in a slash has no file name and gives an empty key.
std::string source_name_key(const std::string& recorded_path) {
  std::string slashed = recorded_path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t slash = slashed.rfind('/');
  std::string name = slash == std::string::npos ? slashed : slashed.substr(slash + 1);
  return name.empty() ? std::string() : normalize_path_text(name);
}

// Adds the evidence of one record to the map under the path exactly as recorded. A value that is
// no object, or has no usable path, adds nothing.
void collect_source_evidence(const json& object, const std::string& key, const std::string& place,
                             SourceEvidenceMap& map) {
  if (!object.is_object()) return;
  auto path = string_at(object, key.c_str());
  if (!path || path->empty()) return;
  SourceEvidence evidence;
  evidence.path = *path;
  auto contract = object.find("midContract");
  // With contract 2 the "mid" value may stand in for a fingerprint, and then only when the record
  // has no fingerprint text of its own.
  bool mid_contract = contract != object.end() && contract->is_number_integer() && contract->get<int64_t>() == 2;
  evidence.fingerprint = string_at(object, "fingerprint");
  if (!evidence.fingerprint && mid_contract) evidence.fingerprint = string_at(object, "mid");
  evidence.full_fingerprint_sha256 = string_at(object, "fullFingerprintSha256");
  auto size = object.find("sizeBytes");
  // The unsigned test comes first because a size above the signed range would turn negative in
  // get<int64_t>. Negative sizes are ignored.
  if (size != object.end() && size->is_number_integer() && (size->is_number_unsigned() || size->get<int64_t>() >= 0)) {
    evidence.size_bytes = size->get<uint64_t>();
  }
  // A duration of zero (or one that is not a number of seconds) says only that it was unknown
  // when the record was written: it is no evidence, and so never contradicts another record.
  for (const char* duration_key : {"durationSeconds", "srcDurationSeconds", "srcDuration"}) {
    // The first usable key wins. With durationSeconds 0 and srcDuration 12.5, the zero is skipped
    // and 12.5 is taken.
    auto it = object.find(duration_key);
    if (it != object.end() && it->is_number()) {
      const double seconds = it->get<double>();
      if (!std::isfinite(seconds) || !(seconds > 0)) continue;
      evidence.duration_seconds = seconds;
      break;
    }
  }
  if (auto relative = string_at(object, "sourceRelative")) evidence.source_relative = normalize_relative_path(*relative);
  evidence.original_source = string_at(object, "originalSource");
  evidence.complete = true;
  for (const char* identity_key :
       {"fingerprint", "fullFingerprintSha256", "sizeBytes", "durationSeconds", "sourceRelative", "originalSource"}) {
    // Completeness asks whether the key is there, not whether its value was usable, so a null
    // still counts as present.
    if (!object.contains(identity_key)) evidence.complete = false;
  }
  evidence.places.push_back(place);
  auto existing = map.find(evidence.path);
  if (existing != map.end()) {
    merge_source_evidence(existing->second, evidence);
  } else {
    map.emplace(evidence.path, std::move(evidence));
  }
}

// Folds b into a. A contradiction is written down, not settled: a keeps its own value, and
// verify_source_identity later refuses evidence with conflicts. The comparisons must come before
// the gaps are filled, or a value just copied from b would be compared with itself.
void merge_source_evidence(SourceEvidence& a, const SourceEvidence& b) {
  std::vector<std::string> kinds;
  if (a.fingerprint && b.fingerprint && *a.fingerprint != *b.fingerprint) kinds.push_back("sampled fingerprint");
  if (a.full_fingerprint_sha256 && b.full_fingerprint_sha256 && *a.full_fingerprint_sha256 != *b.full_fingerprint_sha256) {
    kinds.push_back("full SHA-256");
  }
  if (a.size_bytes && b.size_bytes && *a.size_bytes != *b.size_bytes) kinds.push_back("sizeBytes");
  // Durations may differ by up to kDurationAgreement, while the other kinds must be equal.
  if (a.duration_seconds && b.duration_seconds && std::fabs(*a.duration_seconds - *b.duration_seconds) > kDurationAgreement) {
    kinds.push_back("duration");
  }
  if (!kinds.empty()) {
    // The message names the places gathered so far on each side, so it must be built before b's
    // places are appended to a's below.
    a.conflicts.push_back(fmt::format("{} has contradictory {} evidence between {} and {}", a.path, joined(kinds, "/"),
                                      joined(a.places, ", "), joined(b.places, ", ")));
  }
  if (!a.fingerprint) a.fingerprint = b.fingerprint;
  if (!a.full_fingerprint_sha256) a.full_fingerprint_sha256 = b.full_fingerprint_sha256;
  if (!a.size_bytes) a.size_bytes = b.size_bytes;
  if (!a.duration_seconds) a.duration_seconds = b.duration_seconds;
  if (!a.source_relative) a.source_relative = b.source_relative;
  if (!a.original_source) a.original_source = b.original_source;
  a.complete = a.complete && b.complete;
  a.places.insert(a.places.end(), b.places.begin(), b.places.end());
  a.conflicts.insert(a.conflicts.end(), b.conflicts.begin(), b.conflicts.end());
}

// Reserves bytes before they are read. A refused charge leaves the total as it was: with a budget
// of 100 and 90 charged, 20 is refused and a later 10 still fits. The note and the truncated flag
// remain, however.
bool charge_sampled_bytes(SearchBudget& budget, uint64_t bytes) {
  uint64_t total = budget.sampled_bytes_charged > std::numeric_limits<uint64_t>::max() - bytes
                       ? std::numeric_limits<uint64_t>::max()
                       : budget.sampled_bytes_charged + bytes;
  if (total > budget.sampled_byte_budget) {
    add_search_note(budget, fmt::format("fingerprint byte budget reached ({} bytes)", budget.sampled_byte_budget));
    budget.truncated = true;
    return false;
  }
  budget.sampled_bytes_charged = total;
  return true;
}

bool charge_full_bytes(SearchBudget& budget, uint64_t bytes) {
  // The sum is held at the largest value instead of wrapping round to a small one that would pass
  // the limit.
  uint64_t total = budget.full_bytes_charged > std::numeric_limits<uint64_t>::max() - bytes
                       ? std::numeric_limits<uint64_t>::max()
                       : budget.full_bytes_charged + bytes;
  if (total > kFullHashByteBudget) {
    add_search_note(budget, fmt::format("full SHA-256 byte budget reached ({} bytes)", kFullHashByteBudget));
    budget.truncated = true;
    return false;
  }
  budget.full_bytes_charged = total;
  return true;
}

// Runs the checks from cheap to costly: flags, stat, a trial open, size, sampled fingerprint,
// whole-file hash. An error means the file could not be judged, while differs means it was judged
// or its byte charge was refused.
Result<CandidateMatch> verify_candidate(const std::string& candidate, const SourceEvidence& evidence,
                                        SearchBudget& budget, bool charge_sampled, bool require_whole_file) {
  // Placeholders are turned away before the open below, since their contents are not on this disk.
  auto flags = file_flags(candidate);
  if (flags && (*flags & kPlaceholderFlags) != 0) {
    return err(fmt::format("{}: cloud placeholder is not hydrated", candidate));
  }
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return err(fmt::format("{}: {}", candidate, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return no_match();
  {
    // A trial open, closed at once, reports a permission problem with the system's reason before a
    // worker is started.
    FdGuard fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return err(fmt::format("{}: {}", candidate, std::strerror(errno)));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (evidence.size_bytes && *evidence.size_bytes != size) return no_match();
  if (recorded(evidence.fingerprint)) {
    // A refused charge returns differs, not an error; the note left in the budget tells the caller
    // that the search was cut short.
    if (charge_sampled && !charge_sampled_bytes(budget, 2 * std::min(size, kSampleSpan))) return no_match();
    ++budget.sampled_checks;
    auto fingerprint = fingerprint_via_worker(candidate, FingerprintKind::sampled, kSampledFingerprintDeadline);
    if (!fingerprint.ok()) return err(fmt::format("{}: {}", candidate, fingerprint.error()));
    if (*fingerprint != *evidence.fingerprint) return no_match();
    // The sampled match is enough unless the caller wants the whole file. Without a sampled
    // fingerprint, a recorded full hash is checked whatever the caller asked.
    if (!require_whole_file) return CandidateMatch::matches;
  }
  // With no full hash recorded, what has passed so far counts as a match, even if that was the
  // size alone. verify_source_identity then asks for duration evidence.
  if (!recorded(evidence.full_fingerprint_sha256)) return CandidateMatch::matches;
  if (!charge_full_bytes(budget, size)) return no_match();
  ++budget.full_hashes;
  auto hash = fingerprint_via_worker(candidate, FingerprintKind::full, kMovedSourceHashDeadline);
  if (!hash.ok()) return err(fmt::format("{}: full SHA-256 unavailable: {}", candidate, hash.error()));
  // Hexadecimal digits may be recorded in either case.
  return ascii_lower(*hash) == ascii_lower(*evidence.full_fingerprint_sha256) ? CandidateMatch::matches
                                                                               : CandidateMatch::differs;
}

// Both paths are canonicalised first, so symbolic links and ".." are resolved before the
// containment test. The result is the canonical candidate, or none when either path cannot be
// resolved.
std::optional<std::string> within_corridor(const std::string& candidate, const std::string& root) {
  auto canonical_candidate = canonical_path(candidate);
  auto canonical_root = canonical_path(root);
  if (!canonical_candidate.ok() || !canonical_root.ok()) return std::nullopt;
  if (!path_within(*canonical_candidate, *canonical_root)) return std::nullopt;
  return *canonical_candidate;
}

// Runs the probe with its output sent to a newly created result file, waits for it to end, then
// reads the file back. The result file is removed on each way out once it has been created.
Result<double> read_media_duration(const std::string& probe, const std::string& file) {
  const std::string out_path = worker_result_path();
  WorkerResultMark mark(out_path);
  auto created = create_exclusive(out_path);
  if (!created.ok()) return err(fmt::format("Cannot read the media file details: {}", created.error()));
  FdGuard out(*created);
  // A path that is not absolute could read as an option or a protocol name to the probe.
  const std::string input = file.empty() || file[0] == '/' ? file : "./" + file;
  SpawnOptions options;
  options.new_process_group = true;
  // The output options leave the bare number, without section lines or a key, because the parse
  // below accepts nothing else.
  auto pid = spawn_tool(probe,
                        {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", input},
                        {-1, out.fd, -1}, options);
  // The parent has no more use for its descriptor, whether or not the start succeeded.
  out.reset();
  if (pid.ok()) mark.started(*pid);
  if (!pid.ok()) {
    ::unlink(out_path.c_str());
    return err(fmt::format("Couldn't read {}: {}", file, start_failure_reason(probe, pid.error())));
  }
  Status waited = reap_worker("media check", *pid, kDurationProbeDeadline);
  if (!waited.ok()) {
    ::unlink(out_path.c_str());
    return err(fmt::format("{} for {}", waited.error(), file));
  }
  std::string text;
  {
    // If the file cannot be opened, the text stays empty and ends in the duration error below.
    FdGuard in(::open(out_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd >= 0) text = read_to_end(in.fd);
  }
  ::unlink(out_path.c_str());
  std::string_view trimmed = trim_unicode_space(text);
  double value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The whole text must be one number: "12.480000" with a line end gives 12.48, while "N/A" fails.
  // from_chars also reads "inf" and "nan", which the isfinite test rejects.
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(value) ||
      value < 0) {
    return err(fmt::format("Couldn't read the duration of {}", file));
  }
  return value;
}

// Finds the one file that the evidence describes, or an error telling why none could be settled
// on. A later place is tried only while the earlier ones gave no match.
Result<ResolvedSource> verify_source_identity(const std::string& job_folder, const SourceEvidence& evidence,
                                              const CandidateIndex& index, const std::optional<std::string>& probe,
                                              const std::optional<std::string>& cached, SearchBudget& budget,
                                              bool thorough) {
  if (!evidence.conflicts.empty()) return err("Identity conflict: " + joined(evidence.conflicts, "; "));
  const std::string& recorded_path = evidence.path;
  std::vector<std::string> errors;
  std::vector<std::string> matches;
  bool search_ran = false;

  // Records a match or an error and returns true on a match. A file that plainly differs leaves no
  // message.
  auto check = [&](const std::string& candidate, bool charge, bool whole) -> bool {
    auto verdict = verify_candidate(candidate, evidence, budget, charge, whole);
    if (!verdict.ok()) {
      errors.push_back(verdict.error());
      return false;
    }
    if (*verdict != CandidateMatch::matches) return false;
    matches.push_back(candidate);
    return true;
  };

  // The recorded place is not charged to the sampled budget. Unless thorough is set, a matching
  // sampled fingerprint is enough here, while the other places ask for the whole file. A relative
  // path is skipped, as it would depend on the working folder.
  bool in_place = !recorded_path.empty() && recorded_path[0] == '/' && check(recorded_path, false, thorough);
  if (!in_place) {
    // The relative hint, kept inside the outermost automatic search root.
    if ((recorded(evidence.fingerprint) || evidence.size_bytes) && evidence.source_relative) {
      std::string joined_path = child_path(job_folder, *evidence.source_relative);
      auto roots = choose_search_roots(job_folder, std::nullopt).roots;
      // The last root is the outermost one; without roots the hint must stay inside the job
      // folder.
      std::string corridor = roots.empty() ? job_folder : roots.back().path;
      struct stat st {};
      // A hint that leads nowhere is passed over without an error. lstat counts a link as present
      // even when its target is gone.
      bool present = ::lstat(joined_path.c_str(), &st) == 0;
      if (present) {
        if (auto inside = within_corridor(joined_path, corridor)) {
          check(*inside, false, true);
        } else {
          errors.push_back(
              fmt::format("{}: relative hint escapes the allowed automatic corridor {}", recorded_path, corridor));
        }
      }
    }
    // The resolution cache's candidate; a relative text there says nothing about this job.
    if (cached && matches.empty() && !cached->empty() && (*cached)[0] == '/') {
      auto verdict = verify_candidate(*cached, evidence, budget, false, true);
      if (!verdict.ok()) {
        errors.push_back(verdict.error());
      } else if (*verdict == CandidateMatch::matches) {
        matches.push_back(*cached);
        ++budget.cache_hits;
      } else {
        // Unlike the other places, a cached path that differs is reported, because the cache
        // claimed it was this source.
        errors.push_back(fmt::format("{}: cached path failed identity verification", *cached));
      }
    }
    if (matches.empty()) {
      search_ran = true;
      // The index is searched by file name, so a source that was renamed is not found this way.
      auto found = index.find(source_name_key(recorded_path));
      if (found != index.end()) {
        for (const auto& candidate : found->second) {
          // The loop goes on after a match, since other files with the same content must be known
          // before the choice below.
          check(candidate, true, true);
          if (check_search_budgets(budget)) break;
        }
      }
    }
  }

  // One file reached by two spellings must not look like two candidates.
  if (matches.size() >= 2) sort_once_in_path_order(matches);
  // A cut-short search may have missed a second match, so even a file that matched is refused
  // here.
  if (search_ran && !budget.notes.empty()) {
    return err(fmt::format("{}: search was truncated before candidate uniqueness could be established ({})",
                           recorded_path, joined(budget.notes, "; ")));
  }
  // Equal samples do not prove equal files, so several such matches are ambiguous. With a full
  // hash recorded they hold the same bytes, and any of them would serve.
  if (matches.size() >= 2 && recorded(evidence.fingerprint) && !recorded(evidence.full_fingerprint_sha256)) {
    return err(fmt::format("{}: sampled fingerprint matched multiple files; choose a folder containing only the "
                           "intended source: {}",
                           recorded_path, joined(matches, ", ")));
  }
  // Without any fingerprint, size and duration must both be on record. The size was compared in
  // verify_candidate; the duration is read from each match here.
  if (!recorded(evidence.fingerprint) && !recorded(evidence.full_fingerprint_sha256)) {
    if (!evidence.size_bytes) return err(fmt::format("{}: fingerprint-free source has no size evidence", recorded_path));
    if (!evidence.duration_seconds || !(*evidence.duration_seconds > 0)) {
      return err(fmt::format("{}: fingerprint-free source has no duration evidence", recorded_path));
    }
    if (!probe) return err(fmt::format("{}: the media reader is unavailable to verify this older project", recorded_path));
    std::vector<std::pair<double, std::string>> successes;
    for (const auto& match : matches) {
      auto duration = read_media_duration(*probe, match);
      if (!duration.ok()) {
        // A file the probe cannot read drops out, and the others are still compared.
        errors.push_back(duration.error());
        continue;
      }
      successes.emplace_back(std::fabs(*duration - *evidence.duration_seconds), match);
    }
    // The smallest difference comes first, and equal differences follow path order.
    std::stable_sort(successes.begin(), successes.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return path_order(a.second, b.second);
    });
    if (successes.empty()) return unresolved(evidence, errors);
    if (successes[0].first > kDurationMatch) {
      return err(fmt::format("{}: closest duration differs by {:.3f}s", recorded_path, successes[0].first));
    }
    // Two files about equally close cannot be told apart. For a recorded 60 s, files of 59.5 s and
    // 60.5 s both differ by 0.5, a gap of 0, so they tie. The test applies to an index search,
    // where several files may turn up.
    if (search_ran && successes.size() >= 2 && successes[1].first - successes[0].first <= kDurationAgreement) {
      std::vector<std::string> tied;
      for (const auto& success : successes) tied.push_back(success.second);
      return err(fmt::format("{}: duration verification tied across {}", recorded_path, joined(tied, ", ")));
    }
    // Duration evidence settles on one file, so the choice by place below has nothing left to
    // decide.
    matches = {successes[0].second};
  }
  if (matches.empty()) return unresolved(evidence, errors);

  // Of several files with the source's bytes (in path order), the one that sits where the
  // recorded one sat: copies of one clip in a moved folder keep their places in it.
  size_t best = 0;
  for (size_t i = 1; i < matches.size(); ++i) {
    // The strict comparison keeps the first file in path order when several sit equally well.
    if (place_likeness(recorded_path, matches[i]) > place_likeness(recorded_path, matches[best])) best = i;
  }
  auto resolved = resolved_source_at(job_folder, evidence, matches[best]);
  if (!resolved.ok()) return resolved;
  // resolved_source_at lists just the chosen file, so its list is replaced by every match.
  // Canonical paths may coincide, hence the second sort and removal of repeats.
  resolved->matches.clear();
  for (const auto& match : matches) resolved->matches.push_back(canonical_or_given(match));
  sort_once_in_path_order(resolved->matches);
  return resolved;
}

// Counts how many names agree from the file name backwards, stopping at the first difference.
// "/old/shoot/day1/a.mov" and "/new/day1/a.mov" share "a.mov" and "day1", which gives 2. A
// different file name gives 0 whatever the folders are.
size_t place_likeness(const std::string& recorded_path, const std::string& candidate) {
  const std::vector<std::string> recorded_names = names_from_end(recorded_path);
  const std::vector<std::string> names = names_from_end(candidate);
  size_t n = 0;
  while (n < recorded_names.size() && n < names.size() && recorded_names[n] == names[n]) ++n;
  return n;
}

// Describes a file already chosen; it does not compare the file with the evidence, so the caller
// must have verified it.
Result<ResolvedSource> resolved_source_at(const std::string& job_folder, const SourceEvidence& evidence,
                                          const std::string& found) {
  const std::string& recorded_path = evidence.path;
  struct stat st {};
  // The file may have changed or gone since it was verified, so its state is read again.
  if (::stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err(fmt::format("{}: identity metadata could not be read within budget", found));
  }
  ResolvedSource resolved;
  resolved.path = canonical_or_given(found);
  if (evidence.fingerprint) {
    resolved.fingerprint = *evidence.fingerprint;
  } else {
    auto fresh = fingerprint_via_worker(resolved.path, FingerprintKind::sampled, kSampledFingerprintDeadline);
    // Failing to compute a fingerprint is no error here: the field is left empty and the source
    // still resolves.
    resolved.fingerprint = fresh.ok() ? *fresh : std::string();
  }
  resolved.full_fingerprint_sha256 = evidence.full_fingerprint_sha256.value_or("");
  // The size comes from the disk, while the duration below comes from the record, with 0 for an
  // unknown or unusable one.
  resolved.size_bytes = static_cast<uint64_t>(st.st_size);
  double duration = evidence.duration_seconds.value_or(0);
  resolved.duration_seconds = std::isfinite(duration) ? std::max(duration, 0.0) : 0.0;
  // The relative path is worked out anew from where the file now lies, replacing the recorded
  // hint.
  resolved.source_relative = relative_source_path_to_canonical(job_folder, resolved.path).value_or("");
  resolved.original_source = evidence.original_source.value_or(recorded_path);
  // The found path fills an empty original source only when it is valid UTF-8.
  if (resolved.original_source.empty() && is_valid_utf8(resolved.path)) resolved.original_source = resolved.path;
  resolved.matches = {resolved.path};
  return resolved;
}

}  // namespace vl
