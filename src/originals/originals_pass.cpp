#include "originals/originals_pass.h"

#include "media/ffmpeg.h"
#include "originals/originals_store.h"
#include "sessions/paths.h"

namespace vl {

Status read_originals_decisions(OriginalsRuntime&, const std::string&) { return {}; }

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

Status merge_recorded_originals(const std::string&, const OriginalsPassResult&) {
  // The pass links no originals yet, so it never has records to write.
  return {};
}

Status carry_originals_store(const std::string& runtime_folder, const std::string& batch_runtime_folder) {
  if (same_path(runtime_folder, batch_runtime_folder)) return {};
  // The batch folder's registry holds no records until originals are linked.
  return merge_recorded_originals(runtime_folder, OriginalsPassResult{});
}

nlohmann::ordered_json needs_proxies_payload(const std::vector<SkippedFile>& needs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : needs) list.push_back({{"file", n.file}, {"folder", n.folder}, {"format", n.format}});
  return list;
}

nlohmann::ordered_json originals_state_payload(const OriginalsPassResult& result) {
  nlohmann::ordered_json notices = nlohmann::ordered_json::array();
  for (const auto& n : result.notices) notices.push_back(n);
  return nlohmann::ordered_json{{"outputDir", utf8_lossy(result.output_dir)},
                                {"store", originals_store_object(result.store)},
                                {"needs", needs_proxies_payload(result.needs)},
                                {"notices", std::move(notices)}};
}

}  // namespace vl
