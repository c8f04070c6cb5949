#pragma once
// The exports thread's queue: one waiting request, one writer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/settings.h"

namespace vl {

struct RuntimeState;

// Puts the job's export request in the waiting place (a request still waiting is replaced),
// starts the exports thread when it is not running and tells the page through `exports-state`
// {"state": "writing", "root"}. The caller holds export_queue_lock(). Never fails.
void queue_exports(const std::shared_ptr<RuntimeState>& state, const std::string& output_folder,
                   const std::vector<std::string>& job_folders, const nlohmann::json& content,
                   const BatchSettings& settings, uint64_t seq);

// The request as it is queued: {outputDir, jobFolders, content, settings, seq}.
nlohmann::json export_request(const std::string& output_folder, const std::vector<std::string>& job_folders,
                              const nlohmann::json& content, const BatchSettings& settings, uint64_t seq);

}  // namespace vl
