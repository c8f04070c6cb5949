#pragma once
// A coarse estimate of the bytes a batch writes, and sizes as the user reads them.
#include <cstdint>
#include <string>
#include <vector>

#include "core/clip_job.h"

namespace vl {

// 10,000,000 for XML only without ramps; else the sum over the clips of whole megabytes of
// trims and ramps, from each clip's duration and frame size.
uint64_t estimate_output_bytes(const std::vector<ClipJob>& jobs, const BatchSettings& settings);

// "{:.1} {}" with B, KB, MB, GB or TB in steps of 1000 ("1.5 MB", "2000.0 TB").
std::string format_decimal_size(uint64_t bytes);

}  // namespace vl
