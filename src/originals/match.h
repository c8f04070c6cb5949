#pragma once
// Matching analysed proxies to the originals in folders the user chose (the originals dialog).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/locked.h"
#include "core/originals_types.h"

namespace vl {

struct App;
struct CallArgs;
struct Outcome;

// What one match cost, for measuring.
struct MatchStats {
  uint64_t candidates = 0;
  uint64_t folder_listings = 0;  // folders listed for sidecars
  bool scan_cut_short = false;
};

// Grades every analysed path against every video file of the folders (8 levels deep, 20,000
// entries and 3 seconds in all) and returns one row per analysed path, in order. With an output
// folder, the folders join the store's manualFolders (saved) and rows that found nothing take
// the stored review or link. When the scan was cut short, matched unreviewed rows become
// "ambiguous". With the runtime's originals given, the store is read and saved under its lock,
// so that no other originals writer of this process changes it in between.
Result<std::vector<MatchRow>> match_proxies_to_folders(const std::string& probe_program,
                                                       const std::vector<std::string>& analysed_paths,
                                                       const std::vector<std::string>& folders,
                                                       const std::string& proxy_suffix,
                                                       const std::optional<std::string>& output_dir,
                                                       MatchStats* stats = nullptr,
                                                       const Locked<OriginalsRuntime>* originals = nullptr);

// The command {analysedPaths, folders, proxySuffix, outputDir?} → the rows.
Outcome match_originals(App& app, const CallArgs& args);

}  // namespace vl
