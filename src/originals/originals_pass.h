#pragma once
// The originals pass of a batch start and the originals records it leaves in the job folders.
// Until proxies are matched to camera originals, the pass links nothing: the jobs stay as they
// are and every skipped file still needs a proxy.
#include <string>
#include <vector>

#include "base/result.h"
#include "batch/clip_job.h"
#include "batch/collect.h"
#include "originals/originals_types.h"

namespace vl {

struct OriginalsPassResult {
  std::string output_dir;            // the runtime folder the pass ran for
  OriginalsStore store;              // the runtime folder's store as the pass left it
  std::vector<SkippedFile> needs;    // files that still need proxies
  std::vector<std::string> notices;  // messages for the user
  bool has_records = false;          // the pass recorded originals, links or proxy sets
};

// The originals pass over the batch's jobs (which it may extend) and its skipped files.
Result<OriginalsPassResult> scan_and_link_originals(const std::string& runtime_folder, std::vector<ClipJob>& jobs,
                                                    std::vector<SkippedFile> skipped, const std::string& probe_program,
                                                    OriginalsRuntime& originals);

}  // namespace vl
