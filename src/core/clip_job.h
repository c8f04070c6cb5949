#pragma once
// One clip of a batch: a plain value that every holder copies whole.
#include <cstdint>
#include <optional>
#include <string>

#include "core/batch_settings.h"
#include "core/media_classification.h"

namespace vl {

struct ClipJob {
  std::optional<BatchSettings> settings;  // the job's own settings; absent: the batch's apply
  std::string source;                     // the clip's file
  std::string relative_dir;               // folder below the dropped root ("" for a dropped file)
  MediaClassification media;
  std::optional<std::string> moment_label;   // re-run of one moment
  std::optional<std::string> panel_ramp_id;  // a ramp job of the Premiere panel
  uint64_t sequence = 0;
  uint64_t source_size = 0;
  bool ramps_only = false;
  bool ramp_request = false;
};

// The settings that apply to the job: its own, else the batch's.
inline const BatchSettings& effective_settings(const ClipJob& job, const BatchSettings& batch) {
  return job.settings ? *job.settings : batch;
}

}  // namespace vl
