#pragma once
// Turn and reversal check of window scoring: follows the drift of the first three motion
// components through the window, marks a lasting turn, and keeps the longer side of a
// reversal.
#include "picking/scoring.h"

namespace vl {

void turn_check(const ScoringContext& sc, ScoreWindow& w, PickedMoment& rec);

}  // namespace vl
