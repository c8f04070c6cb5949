#pragma once
// Moment picking: the primary moment of a clip and, on request, its further moments.
#include <cstdint>
#include <functional>
#include <string>

#include "pick_types.h"

namespace vl {

// What picking takes from the engine run context: the analysis frame rate and the
// duplicate check by frame hash (distance between window A [as, ae) and window B [bs, be)
// of the clip at path; +infinity when a frame could not be hashed).
struct PickEnv {
  double fps = 25.0;
  std::function<double(const std::string& path, int64_t as, int64_t ae, int64_t bs, int64_t be)>
      duplicate_distance;
};

// Picks the clip's primary moment (with its further moments in `extras` when more than
// one is asked for). May write the pick summary into the analysis.
PickedMoment pick_moments(const PickEnv& env, ClipAnalysis& analysis, const PickParams& params,
                          MomentCount count);

}  // namespace vl
