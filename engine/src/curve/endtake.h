#pragma once
// The last stages of the curve pass: how a take ends, and pauses inside it.
#include "curve/reversals.h"

namespace vl {

// Fast swings of the direction of travel in the last two seconds.
void late_turn_stage(CurvePass& pass);
// Abrupt braking in the last two seconds, unless a calm tail follows.
void late_stop_stage(CurvePass& pass);
// Strong recorded reversals shortly before the first late onset are penalised after all.
void retro_reversal_stage(CurvePass& pass);
// Featureless endings after a late onset (with the end-blank switch).
void blank_end_stage(CurvePass& pass);
// Near-still pauses between two movements, unless the camera kept moving in one arc.
void pause_stage(CurvePass& pass);

}  // namespace vl
