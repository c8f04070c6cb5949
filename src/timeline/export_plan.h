#pragma once
// Which of a job's moments go into the timeline files: the exportable ones (an Out up to one
// frame past the clip's end pulled back), each footage and label once, the rest left out with
// a reason.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/session_types.h"

namespace vl {

struct ExportPlan {
  std::vector<MomentResult> rows;                            // in session order
  std::vector<std::pair<std::string, std::string>> left_out;  // (label, reason)
  std::vector<std::string> clamp_notes;
  std::vector<std::string> dedupe_notes;
  size_t eligible_count = 0;  // rows graded "ok", "low", "xml" or "review"
  size_t exported_count = 0;  // rows.size()
};

// Never fails; asks for each distinct source path's sampled fingerprint once.
ExportPlan plan_exports(const std::vector<MomentResult>& rows);

}  // namespace vl
