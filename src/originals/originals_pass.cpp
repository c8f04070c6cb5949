/*
 * Copies the runtime folder's cached store, if there is one, into the result and passes the
 * skipped files on as still needing proxies, without touching the jobs or the disk.
 */
#include "originals/originals_pass.h"


namespace vl {

Result<OriginalsPassResult> scan_and_link_originals(const std::string& runtime_folder, std::vector<ClipJob>&,
                                                    std::vector<SkippedFile> skipped, const std::string&,
                                                    OriginalsRuntime& originals) {
  OriginalsPassResult result;
  result.output_dir = runtime_folder;
  if (auto known = originals.job_stores.find(runtime_folder); known != originals.job_stores.end()) {
    result.store = known->second;
  }
  result.needs = std::move(skipped);
  return result;
}

}  // namespace vl
