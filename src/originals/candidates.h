#pragma once
// Candidate originals and grading: describing a file as an Original (with its sidecar's
// timecode and reel), grading an analysed proxy against candidates, and putting the graded row
// into a store.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/originals_types.h"
#include "core/xmp.h"
#include "jobfiles/needs_proxies.h"

namespace vl {

// Folder listings made for sidecar searches within one operation: each folder is listed once
// (at most 20,000 entries, in the order the system yields them) and reused for every original
// in it.
class FolderListings {
 public:
  static constexpr size_t kEntryLimit = 20000;
  // The names of the folder's sidecar entries (extension xmp, xml or rmd in any letter case)
  // whose lower-cased stem is `stem`, in listing order; empty when the folder cannot be listed.
  const std::vector<std::string>& sidecars(const std::string& folder, const std::string& stem);
  uint64_t listings_made() const { return listings_made_; }

 private:
  // Per folder: sidecar names by lower-cased stem.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> listed_;
  uint64_t listings_made_ = 0;
};

// The file as a candidate original: path, lower-case stem, folder, size (0 when unknown), the
// given format label, and its sidecars (.xmp, .xml, .rmd of the same stem in its folder, at most
// 2 MiB read of each): the last one found gives sidecarPath, each non-empty timecode or reel
// replaces the earlier value. Never fails.
Original build_original_record(const std::string& path, const std::string& format, FolderListings& listings);
Original build_original_record(const std::string& path, const std::string& format);

// Steps between the path's folder and a folder: 0 for the same folder, 1 for its parent or a
// subfolder, 2 for a sibling.
uint64_t folder_distance(std::string_view path, std::string_view folder);

// Grades one analysed file against the candidates: by the originals its metadata names, then by
// timecode and reel, then by stem, then (when it looks like a proxy) by the nearest folder.
MatchRow rank_original_candidates(const std::string& analysed_path, const OriginSignals& signals,
                                  const std::vector<Original>& candidates, std::string_view proxy_suffix,
                                  bool proxy_like);

// Puts a graded row into the store: never over a reviewed row; an ambiguous row removes the
// proxy's link, a matched one replaces it, an unmatched one leaves it.
void record_match_row(OriginalsStore& store, const MatchRow& row);


}  // namespace vl
