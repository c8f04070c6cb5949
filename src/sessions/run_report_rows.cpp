/*
 * Folds the run reports found in a job folder into its report table and, where needed, its
 * session. A save records each report's name, size and modification time through run_reports_seen;
 * at open, fold_run_reports_at_open compares that record with the files to find reports the
 * session has not taken in. Planning and writing happen in one callback under the job lock. If the
 * write fails, the planned texts are returned so that the open can still show them.
 */
#include "sessions/run_report_rows.h"

#include <sys/stat.h>

#include <set>
#include <tuple>

#include "base/utf8.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/journal.h"
#include "mediatools/report_merge.h"
#include "sessions/session_file.h"
#include "timeline/report_table.h"

namespace vl {

namespace {

using nlohmann::json;

// Identity of a report file as last seen. A report rewritten under the same name differs in size
// or time and so counts as unseen.
struct Seen {
  std::string name;
  int64_t size = -1;
  int64_t modified_ns = -1;
  bool operator<(const Seen& other) const {
    return std::tie(name, size, modified_ns) < std::tie(other.name, other.size, other.modified_ns);
  }
};

std::optional<Seen> seen_now(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  // Seconds and nanoseconds are joined in one integer: 2 s and 5 ns give 2000000005.
  return Seen{*name, static_cast<int64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Nullopt and an empty set mean different things: without a recorded list the session is left
// alone, while an empty list makes every consumed report unseen.
std::optional<std::set<Seen>> recorded_seen(const json& session) {
  if (!session.is_object()) return std::nullopt;
  auto list = session.find(kRunReportsSeenKey);
  if (list == session.end() || !list->is_array()) return std::nullopt;
  std::set<Seen> out;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    auto size = entry.find("size");
    auto modified = entry.find("modifiedNs");
    if (name == entry.end() || !name->is_string() || size == entry.end() || !size->is_number_integer() ||
        modified == entry.end() || !modified->is_number_integer()) {
      // A malformed entry is dropped, so its report counts as unseen and is compared again rather
      // than lost.
      continue;
    }
    out.insert(Seen{name->get<std::string>(), size->get<int64_t>(), modified->get<int64_t>()});
  }
  return out;
}

}  // namespace

json run_reports_seen(const std::string& job_folder) {
  json list = json::array();
  for (const std::string& report : worker_report_paths(job_folder)) {
    if (auto seen = seen_now(report)) {
      list.push_back(json{{"name", seen->name}, {"size", seen->size}, {"modifiedNs", seen->modified_ns}});
    }
  }
  return list;
}

namespace {

// The table's new text and, when reports the last save did not see hold rows the session lacks,
// the session with those rows added.
std::vector<WriteRequest> fold_writes(const std::string& job_folder, const RunReportFold& fold) {
  // The table is written for every plan; the session joins it only when rows were really added.
  const auto* plan = &fold;
  std::vector<WriteRequest> writes{{child_path(job_folder, "data/report.csv"), plan->table_text}};

  const std::string session_path = child_path(job_folder, kSessionFile);
  json session;
  if (auto bytes = read_job_file_limited(session_path, kJobFileReadCap); bytes && is_valid_utf8(*bytes)) {
    session = parse_json_or_discarded(*bytes);
  }
  // A result here also proves that `session` is an object, which the session["rows"] access below
  // relies on.
  if (auto seen = recorded_seen(session)) {
    // The display texts of the rows of each report the save did not see.
    std::set<std::string> unseen_names;
    for (const std::string& report : plan->consumed) {
      auto now = seen_now(report);
      if (now && seen->count(*now)) continue;
      auto bytes = read_job_file_limited(report, kJobFileReadCap);
      if (!bytes || !is_valid_utf8(*bytes)) continue;
      for (auto& name : run_report_row_names(*bytes)) unseen_names.insert(std::move(name));
    }
    // Rows come from the new table text, filtered to names that occur in an unseen report.
    json added = report_table_rows(job_folder, plan->table_text,
                                   [&](const std::string& name) { return unseen_names.count(name) != 0; });
    if (!added.empty()) {
      json& rows = session["rows"];
      if (!rows.is_array()) rows = json::array();
      // Each row is keyed by file and by clip, each paired with its moment, so two moments of one
      // clip stay distinct. The "file:" and "clip:" prefixes keep a path from matching a clip name
      // in the shared set.
      std::set<std::pair<std::string, std::string>> present;
      for (const json& row : rows) {
        if (!row.is_object()) continue;
        const std::string moment = text_member(row, "moment");
        if (auto file = text_member(row, "file"); !file.empty()) present.insert({"file:" + canonical_or_given(file), moment});
        if (auto clip = text_member(row, "clip"); !clip.empty()) present.insert({"clip:" + clip, moment});
      }
      bool changed = false;
      for (json& row : added) {
        const std::string moment = text_member(row, "moment");
        const std::string file = text_member(row, "file");
        // Either key is enough to call a row present, so a row whose file path changed is still
        // recognised by its clip and moment.
        if (!file.empty() && present.count({"file:" + canonical_or_given(file), moment})) continue;
        if (present.count({"clip:" + text_member(row, "clip"), moment})) continue;
        rows.push_back(std::move(row));
        changed = true;
      }
      if (changed) {
        // What the session now holds was seen: the reports are folded in this same transaction.
        session[kRunReportsSeenKey] = json::array();
        writes.push_back({session_path, session_file_text(session)});
      }
    }
  }
  return writes;
}

}  // namespace

Result<std::optional<UnwrittenFold>> fold_run_reports_at_open(const std::string& job_folder) {
  // The reports, the table and the session are read under the job lock, so a save landing
  // meanwhile is never overwritten with rows derived from the session before it.
  std::vector<WriteRequest> planned;
  auto folded = rewrite_job_file_changes(job_folder, [&]() -> Result<JobFileChanges> {
    auto plan = plan_run_report_fold(job_folder);
    // No plan means nothing to fold: the empty change set leaves `planned` empty as well.
    if (!plan) return JobFileChanges{};
    planned = fold_writes(job_folder, *plan);
    // `planned` is passed without a move because its texts are needed again if the write fails.
    return JobFileChanges{planned, plan->consumed};
  });
  if (folded.ok()) return std::optional<UnwrittenFold>();
  // An empty `planned` means the failure came before any text was made, so there is nothing to
  // show and the error is returned.
  if (planned.empty()) return err(folded.error());
  // Nothing was changed: the open shows what the fold would have written, the reports stay.
  UnwrittenFold unwritten;
  unwritten.why = folded.error();
  for (auto& write : planned) {
    // At most two writes exist, so whatever is not the session is the table; session_text stays
    // unset when no session write was planned.
    if (write.target == child_path(job_folder, kSessionFile)) unwritten.session_text = std::move(write.content);
    else unwritten.table_text = std::move(write.content);
  }
  return std::optional<UnwrittenFold>(std::move(unwritten));
}

}  // namespace vl
