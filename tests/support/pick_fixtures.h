#pragma once
// Hand-made motion curves for the picking tests.
#include <cstddef>
#include <vector>

#include "curve/pick_types.h"
#include "picking/scoring.h"

namespace vltest {

// A clip of n analysed frames: every series present, all values `level` / 0, consistency 1.
inline vl::ClipAnalysis flat_clip(std::size_t n, double level = 0.5) {
  vl::ClipAnalysis a;
  auto& c = a.curve;
  c.level.assign(n, level);
  c.held.assign(n, 0);
  c.baseLevel.assign(n, 0.0f);
  c.meanMotion.assign(n, 0.0);
  c.consistency.assign(n, 1.0);
  c.steady.assign(n, 0);
  for (auto& comp : c.components) comp.assign(n, 0.0);
  a.guard_mask.assign(n, 0);
  return a;
}

inline void fill(std::vector<double>& v, std::size_t from, std::size_t to, double value) {
  for (std::size_t i = from; i < to && i < v.size(); ++i) v[i] = value;
}

inline vl::ScoringContext scoring_for(const vl::ClipAnalysis& a, double fps = 25.0, double bar = 1.0) {
  vl::ScoringContext sc;
  sc.analysis = &a;
  sc.fps = fps;
  sc.bar = bar;
  return sc;
}

}  // namespace vltest
