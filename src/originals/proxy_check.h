#pragma once
// Checking a loaded job for proxies rendered or added after its analysis: the folders of its
// originals and the folders the user chose are searched, files that have stopped changing are
// graded against the job's originals, and the new proxies are returned.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "originals/watch.h"
#include "core/originals_types.h"
#include "core/session_types.h"

namespace vl {

struct App;
struct CallArgs;
struct Outcome;

// The moments of the job's published manifest; empty when it is missing, unreadable, larger
// than 128 MiB, not UTF-8 or not a moments manifest.
std::vector<MomentResult> published_manifest_moments(const std::string& job_folder);

// The source paths of the moments of the job's published manifest.
std::set<std::string> job_manifest_sources(const std::string& job_folder);

struct OriginalsFolderScan {
  std::set<std::string, PathOrder> files;
  uint64_t folders = 0;  // folders searched
  bool limited = false;  // some folder's scan ran out of budget
};

// The media files near the store's originals, in its manual folders and in the folders chosen
// for its answered proxy sets; each folder searched once with a budget of its own.
OriginalsFolderScan scan_originals_folders(const OriginalsStore& store,
                                           const std::map<std::string, FolderAnswer>& answers);

// How long a check lets new files settle before it grades them.
inline constexpr int kProxySettleSeconds = 5;

// The command {outputDir} → {report, paths, folders}.
Outcome check_original_proxies(App& app, const CallArgs& args);

}  // namespace vl
