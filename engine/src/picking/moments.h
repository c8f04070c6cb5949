#pragma once
// Several moments per clip: further quiet runs, holds between pans and weak moments, and
// the moment list that the clip guards hand on.
#include <cstdint>
#include <string>
#include <vector>

#include "curve/pick_types.h"
#include "picking/scoring.h"

namespace vl {

// The strongest pan (meanMotion >= 25) between frame positions from and to. The search
// starts at the first whole frame at or after `from` and closes an open span at the first
// whole position at or after `to`.
PanSpan find_pan(double from, double to, const std::vector<double>& meanMotion, int64_t bridgeF,
                 int64_t minPanF);

// Every hold of the clip with its reason codes (coverage against the primary and the scored
// further moments already applied), in the order found.
std::vector<PickedMoment> evaluate_holds(const ScoringContext& sc, const PickedMoment& primary,
                                         const std::vector<PickedMoment>& scored);

// The holds without a reason, at most three, lowest contrast first.
std::vector<PickedMoment> retained_holds(std::vector<PickedMoment> holds);

// The further moments of a several-moment pick (the primary's extras), from the quiet runs
// in the order found. `chosenStart` is the first frame of the window the primary was scored
// from (scoring may have moved the primary's own start).
std::vector<PickedMoment> gather_extras(const ScoringContext& sc, const PickedMoment& primary,
                                        int64_t chosenStart, const std::vector<CandidateWindow>& quietRuns,
                                        MomentCount count);

// The primary (flag 1, without its extras) followed by its extras (flag 0), sorted stably by
// startFrame.
std::vector<MomentEntry> moment_entries(const PickedMoment& primary);

// Moment label k (0-based) in bijective base 26: "A" … "Z", "AA", "AB", …
std::string moment_label(uint64_t k);

}  // namespace vl
