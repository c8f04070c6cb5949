/*
 * Sorts a job's rows into those written to the timelines and those left out, in three passes. The
 * first keeps the graded rows and warms the fingerprint cache with their sources, the second drops
 * repeats of the same footage and label, and the third checks In and Out, pulling an Out back
 * where that is enough. Rows travel as pointers into the caller's vector until they are copied
 * into the plan, so session order holds throughout.
 */
#include "timeline/export_plan.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "jobfiles/identity.h"
#include "core/paths.h"
#include "timeline/moment_checks.h"

namespace vl {

namespace {

bool graded(const std::string& flag) { return flag == "ok" || flag == "low" || flag == "xml" || flag == "review"; }

// The last component trimmed; the whole path when it has none.
std::string file_name_text(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string(trim_unicode_space(path));
  return std::string(trim_unicode_space(path.substr(slash + 1)));
}

// The last component of the parent path, trimmed; empty without one.
std::string folder_name_text(const std::string& path) {
  // A file directly under the root has no folder name: "/clip.mov" gives an empty text, while
  // "/day1/clip.mov" gives "day1".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string parent = path.substr(0, slash);
  const size_t before = parent.find_last_of('/');
  return std::string(trim_unicode_space(before == std::string::npos ? parent : parent.substr(before + 1)));
}

// Called only for rows that both moment_exportable and clamp_moment_out refused. The first
// matching cause wins, so an Out of 12.5 in a 12 s clip is reported as ending 0.50 s late.
std::string left_out_reason(const MomentResult& m) {
  if (m.file.empty() || !is_absolute_source_path(m.file)) return "its clip has no usable file path";
  if (std::isfinite(m.out) && std::isfinite(m.src_duration) && m.out > m.src_duration) {
    return fmt::format("it ends {:.2f} s after the clip", m.out - m.src_duration);
  }
  if (std::isfinite(m.in) && m.in >= 0 && std::isfinite(m.out) && m.out > m.in) {
    return "its clip's frame rate or length is not usable";
  }
  return "its In and Out are not usable";
}

// One per pair of dropped and kept source, so several repeated moments of a file share one note
// with a count.
struct DedupeRecord {
  std::string dropped;
  std::string kept;
  size_t count = 0;
};

struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

}  // namespace

ExportPlan plan_exports(const std::vector<MomentResult>& all_rows) {
  ExportPlan plan;
  std::vector<const MomentResult*> kept;
  for (const MomentResult& row : all_rows) {
    if (graded(row.flag)) kept.push_back(&row);
  }
  plan.eligible_count = kept.size();
  {
    std::vector<std::string> sources;
    sources.reserve(kept.size());
    for (const MomentResult* row : kept) sources.push_back(row->file);
    warm_source_fingerprints(sources, false);
  }

  std::unordered_map<std::string, std::string> footage_keys;  // source path → footage key
  std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> first_of;  // → row
  std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> record_of;  // → record
  std::vector<DedupeRecord> records;
  std::vector<const MomentResult*> unique;
  for (const MomentResult* row : kept) {
    auto key = footage_keys.find(row->file);
    if (key == footage_keys.end()) {
      auto fingerprint = fingerprint_cache_lookup(row->file);
      // The prefixes keep the two kinds of key apart; without a fingerprint, only rows with the
      // same canonical path count as one footage.
      std::string footage = fingerprint ? "fingerprint:" + *fingerprint : "path:" + canonical_or_given(row->file);
      key = footage_keys.emplace(row->file, std::move(footage)).first;
    }
    // An empty label counts as "A", so an unlabelled row and an "A" row of one footage are
    // duplicates.
    std::pair<std::string, std::string> pair{key->second, row->moment.empty() ? std::string("A") : row->moment};
    // unique.size() is the index the row gets if it is new; otherwise emplace leaves the earlier
    // index in place and `seen` leads to the row already kept.
    auto [seen, inserted] = first_of.emplace(std::move(pair), unique.size());
    if (inserted) {
      unique.push_back(row);
      continue;
    }
    const MomentResult* first = unique[seen->second];
    auto [record, fresh] = record_of.emplace(std::make_pair(row->file, first->file), records.size());
    if (fresh) records.push_back({row->file, first->file, 0});
    ++records[record->second].count;
  }
  for (const DedupeRecord& r : records) {
    plan.dedupe_notes.push_back(fmt::format("{} in {} ({} moment{}) is the same footage as {} in {}: written once, from {}",
                                            file_name_text(r.dropped), folder_name_text(r.dropped), r.count,
                                            r.count == 1 ? "" : "s", file_name_text(r.kept), folder_name_text(r.kept),
                                            folder_name_text(r.kept)));
  }

  for (const MomentResult* row : unique) {
    if (moment_exportable(*row)) {
      plan.rows.push_back(*row);
    } else if (auto clamped = clamp_moment_out(*row)) {
      // `row` still holds the original Out: 10.020 s in a 10 s clip is noted as 0.020 s.
      plan.clamp_notes.push_back(fmt::format("{} ended {:.3f} s after the clip; its Out is now the clip's end",
                                             left_out_label(*row), row->out - row->src_duration));
      plan.rows.push_back(std::move(*clamped));
    } else {
      plan.left_out.emplace_back(left_out_label(*row), left_out_reason(*row));
    }
  }
  plan.exported_count = plan.rows.size();
  return plan;
}

}  // namespace vl
