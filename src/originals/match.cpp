/*
 * Looks for the camera originals of analysed proxies in folders the user picked. The folders are
 * scanned into one list of candidates, each proxy is probed and ranked against that whole list,
 * and the job's store, if an output folder is given, then fills rows that stayed empty. The slow
 * scan and probing come before the originals lock is taken, which covers only the reading, saving
 * and use of the store.
 */
#include "originals/match.h"

#include "core/app.h"
#include "core/command.h"
#include "core/runtime_state.h"
#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/classify.h"
#include "mediatools/sidecar.h"
#include "originals/watch.h"
#include "originals/candidates.h"
#include "jobfiles/originals_store.h"
#include "mediatools/raw_format.h"
#include "originals/store_save.h"
#include "core/paths.h"

namespace vl {

namespace {

constexpr int kChosenFolderDepth = 8;

}  // namespace

Result<std::vector<MatchRow>> match_proxies_to_folders(const std::string& probe_program,
                                                       const std::vector<std::string>& analysed_paths,
                                                       const std::vector<std::string>& folders,
                                                       const std::string& proxy_suffix,
                                                       const std::optional<std::string>& output_dir,
                                                       MatchStats* stats, const Locked<OriginalsRuntime>* originals) {
  // One scan object serves all folders, so its truncated flag speaks for the whole set. A folder
  // that cannot be resolved fails the call before any proxy is probed.
  MediaScan scan;
  std::vector<std::string> chosen;
  for (const std::string& folder : folders) {
    auto resolved = resolve_existing_path(folder, "Originals folder");
    if (!resolved) return err(resolved.error());
    scan_folder_tree(scan, *resolved, kChosenFolderDepth);
    chosen.push_back(utf8_lossy(*resolved));
  }

  // Shared by all candidates, so its count of listings covers the whole match.
  FolderListings listings;
  std::vector<Original> candidates;
  candidates.reserve(scan.found.size());
  for (const std::string& file : scan.found) {
    candidates.push_back(build_original_record(file, raw_format_label(file).value_or("video"), listings));
  }

  std::vector<MatchRow> rows;
  rows.reserve(analysed_paths.size());
  for (const std::string& path : analysed_paths) {
    OriginSignals signals;
    // A failed probe leaves the signals at their defaults and the path is still ranked, which
    // keeps one row per analysed path.
    if (auto facts = probe_media_streams(probe_program, path)) signals = facts->signals;
    rows.push_back(rank_original_candidates(path, signals, candidates, proxy_suffix, true));
  }

  if (output_dir) {
    std::unique_lock<std::mutex> held;
    // The lock is not recursive, so the caller must not hold it. Without `originals`, held stays
    // empty and nothing is locked.
    if (originals) held = originals->lock();
    auto store = read_originals_registry(*output_dir);
    if (!store) return err(store.error());
    add_manual_folders(*store, chosen);
    if (auto saved = save_originals_store(*output_dir, *store); !saved) return err(saved.error());
    for (MatchRow& row : rows) {
      if (row.original_path) continue;
      // A stored review comes before a link and replaces the whole row, while a link fills in just
      // the original, how it was matched and the confidence.
      if (auto review = store->reviews.find(row.analysed_path); review != store->reviews.end()) {
        row = review->second;
      } else if (auto link = store->links.find(row.analysed_path); link != store->links.end()) {
        row.original_path = link->second.original_path;
        row.matched_by = link->second.matched_by;
        row.confidence = link->second.confidence;
      }
    }
  }

  // Files the scan did not reach might match just as well, so a match is no longer certain. This
  // runs after the store has filled rows, so originals taken from links are downgraded too.
  if (scan.truncated) {
    for (MatchRow& row : rows) {
      if (!row.reviewed && row.original_path) row.confidence = "ambiguous";
    }
  }
  if (stats) *stats = MatchStats{candidates.size(), listings.listings_made(), scan.truncated};
  return rows;
}

Outcome match_originals(App& app, const CallArgs& args) {
  auto probe = resolve_sidecar_tool(app, "vl-probe");
  if (!probe) return Outcome::fail(probe.error());
  auto rows = match_proxies_to_folders(*probe, args.texts("analysedPaths"), args.texts("folders"),
                                       args.text("proxySuffix"), args.opt_text("outputDir"), nullptr,
                                       &app.state->originals_store);
  if (!rows) return Outcome::fail(rows.error());
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const MatchRow& row : *rows) reply.push_back(match_row_object(row));
  return Outcome::value_of(std::move(reply));
}

}  // namespace vl
