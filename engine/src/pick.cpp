/*
 * Returns one fixed "low" moment spanning the whole level series, whatever the parameters ask.
 */
#include "pick.h"

namespace vl {

PickedMoment pick_moments(const PickEnv&, ClipAnalysis& analysis, const PickParams&, MomentCount) {
  PickedMoment m;
  m.kind = 1;
  m.grade = "low";
  m.endFrame = static_cast<int64_t>(analysis.curve.level.size());
  return m;
}

}  // namespace vl
