#pragma once
// Head and tail trims of window scoring: cut a move that starts before the window ends or is
// still dying out when it begins.
#include <cstdint>

#include "picking/scoring.h"

namespace vl {

void tail_trim(const ScoringContext& sc, ScoreWindow& w, uint8_t coherent);
void head_trim(const ScoringContext& sc, ScoreWindow& w);

}  // namespace vl
