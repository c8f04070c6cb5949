/*
 * Writes a job's originals store and keeps the session's list of missing proxies in line with it.
 * Merging and carrying both end in the one save function, which prepares the store's bytes first
 * and then hands a builder to the job-file rewrite, so both files go out together or an error
 * comes back. Callers pass a whole store, which replaces the one on disk.
 */
#include "originals/store_save.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/needs_proxies.h"
#include "sessions/run_report_rows.h"

namespace vl {

void add_manual_folders(OriginalsStore& store, const std::vector<std::string>& folders) {
  auto& list = store.manual_folders;
  list.insert(list.end(), folders.begin(), folders.end());
  // Sorting has to come first, because unique drops only neighbouring repeats: "b" plus "a", "b"
  // becomes "a", "b".
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

Status save_originals_store(const std::string& job_folder, const OriginalsStore& store) {
  const std::string data = child_path(job_folder, "data");
  if (auto made = create_job_directory(job_folder, data); !made) return made;
  auto store_bytes = originals_store_json(store);
  if (!store_bytes) return err(store_bytes.error());
  // Derived from the store being saved, not from the session, so an outdated list in the session
  // cannot survive.
  const nlohmann::json needs = needs_proxies_json(originals_store_rows(store));

  // The session is read when the writes are made, under the job lock: a session saved meanwhile
  // (the rows of a batch that just ended) is kept, with only its needsProxies replaced.
  auto build = [&]() -> Result<std::vector<WriteRequest>> {
    std::vector<WriteRequest> writes{{child_path(job_folder, "data/originals.json"), *store_bytes}};
    std::optional<nlohmann::json> session;
    if (auto session_path = session_file_path(job_folder)) {
      auto bytes = read_job_file_limited(*session_path, kJobFileReadCap);
      if (!bytes) return err(bytes.error());
      if (auto deep = json_nesting_error(*bytes)) return err(*deep);
      try {
        session = nlohmann::json::parse(*bytes);
      } catch (const nlohmann::json::parse_error& e) {
        return err(json_error_words(e.what()));
      }
      // An array, number or string is refused because it has no place for the key. A null is let
      // through and becomes an empty object below.
      if (!session->is_object() && !session->is_null()) {
        return err(fmt::format("The session file {} does not hold a session object.", *session_path));
      }
    } else {
      struct stat st {};
      // lstat does not follow links, so a dangling link still counts as a report. With a report
      // but no session, only the originals file is written.
      if (::lstat(child_path(job_folder, "data/report.csv").c_str(), &st) != 0) {
        session = nlohmann::json{{"rows", nlohmann::json::array()}, {kRunReportsSeenKey, no_run_reports_seen()}};
      }
    }
    if (session) {
      if (session->is_null()) *session = nlohmann::json::object();
      (*session)["needsProxies"] = needs;
      // Written compactly on one line. The replace handler swaps invalid UTF-8 for a replacement
      // character, where the default would throw.
      writes.push_back({child_path(job_folder, kSessionFile),
                        session->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    return writes;
  };
  auto written = rewrite_job_files(job_folder, build);
  if (!written) return err(written.error());
  return {};
}

Status merge_recorded_originals(const std::string& job_folder, const OriginalsStore& incoming) {
  if (incoming.originals.empty() && incoming.links.empty() && incoming.proxy_sets.empty()) return {};
  auto store = read_originals_registry(job_folder);
  if (!store) return err(store.error());
  // On equal keys the incoming entry wins, here and in the three maps below; the job's other
  // entries and its search notes stay.
  for (const auto& [key, original] : incoming.originals) store->originals[key] = original;
  for (const auto& [key, link] : incoming.links) store->links[key] = link;
  for (const auto& [key, row] : incoming.reviews) store->reviews[key] = row;
  for (const auto& [key, set] : incoming.proxy_sets) store->proxy_sets[key] = set;
  add_manual_folders(*store, incoming.manual_folders);
  return save_originals_store(job_folder, *store);
}

Status carry_originals_store(const std::string& job_folder, const std::string& source_folder) {
  // Equal text settles the common case, and same_path catches two spellings of one folder. Merging
  // a store into itself would only rewrite the files.
  if (job_folder == source_folder || same_path(job_folder, source_folder)) return {};
  auto source = read_originals_registry(source_folder);
  if (!source) return err(source.error());
  return merge_recorded_originals(job_folder, *source);
}

}  // namespace vl
