#pragma once
// Removing what a skipped clip's engine run left behind: its per-run report, its half-written
// trims and its staged ramps. Only files of this clip's stem inside the job folder go; links
// are never followed and folders with content are never deleted. Nothing is reported.
#include <optional>
#include <string>

#include "core/clip_job.h"

namespace vl {

// The output mirror of a relative folder for a kind ("trims", "ramps"): "Day 1/Card A" gives
// "Day 1/Card A — trims"; empty for an empty relative folder.
std::string mirrored_output_folder(const std::string& relative_dir, const std::string& kind);

// The clip's file name without its last extension; none without a file name or when it is not
// UTF-8.
std::optional<std::string> clip_stem(const std::string& source);

void discard_clip_outputs(const std::string& run_root, const ClipJob& job, const std::optional<std::string>& report_name);

// Deletes this stem's partial files in the folder and below it (and, inside staging folders,
// its staged trims); empty ".staging" folders are removed.
void remove_partial_outputs(const std::string& canonical_root, const std::string& folder, const std::string& stem,
                            bool in_staging);

}  // namespace vl
