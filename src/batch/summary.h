#pragma once
// The description of a new batch that the start answers with and sends in `batch-state`.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clip_job.h"

namespace vl {

struct BatchFileRow {
  std::string file;
  std::string clip;
  std::string relative_dir;
  double duration = 0;
  double fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
};

struct BatchSummary {
  uint64_t batch_id = 0;
  uint64_t file_count = 0;
  double total_duration = 0;
  uint64_t total_bytes = 0;
  uint64_t estimated_output_bytes = 0;
  std::string output_dir;
  uint32_t analysis_width = 1920;
  std::vector<BatchFileRow> files;
};

// The summary of the jobs, in job order.
BatchSummary build_batch_summary(const std::vector<ClipJob>& jobs, uint64_t batch_id, uint64_t estimate,
                                 const std::string& output_dir, uint32_t analysis_width);

// The summary as JSON, keys in their fixed order; floats that are not finite are null.
nlohmann::ordered_json batch_summary_json(const BatchSummary& summary);

}  // namespace vl
