/*
 * Tests single frames for a steady push and turns the answers into flags for whole stretches. The
 * marking uses two different tests, one to enter a stretch and one to stay in it, so brief
 * failures do not split it.
 */
#include "curve/curvesteady.h"

#include <algorithm>

#include "measure/steadyframe.h"

namespace vl {

bool steady_test_pass(const SteadyInputs& in, int64_t f, int64_t halfWidth, bool continuation) {
  const auto& c = *in.components;
  SteadyFrameSeries series{*in.baseLevel, *in.meanMotion, *in.consistency, c[0], c[1], c[2], c[3]};
  std::optional<int64_t> half;
  if (halfWidth >= 0) half = halfWidth;
  return steady_frame_test(series, in.fps, in.scale, f, half,
                           continuation ? SteadyMode::Continuation : SteadyMode::Entry)
      .pass;
}

std::vector<uint8_t> mark_steady_stretches(int64_t M, int64_t k1, int64_t k2,
                                           const std::function<bool(int64_t)>& entry,
                                           const std::function<bool(int64_t)>& continuation) {
  std::vector<uint8_t> steady(std::max<int64_t>(M, 0), 0);
  bool inside = false;
  int64_t passes = 0, misses = 0;
  auto keep = [&](int64_t i) {
    if (continuation(i)) {
      steady[i] = 1;
      misses = 0;
    } else if (++misses <= k2) {
      steady[i] = 1;
    } else {
      // The frame that ends a stretch is not tested for entry; counting starts afresh with the
      // next one. With k2 at 2, two misses in a row stay marked and the third does not.
      inside = false;
      passes = 0;
    }
  };
  for (int64_t i = 0; i < M; ++i) {
    if (inside) {
      keep(i);
      continue;
    }
    passes = entry(i) ? passes + 1 : 0;
    if (passes == k1) {
      for (int64_t j = i - k1 + 1; j <= i; ++j) steady[j] = 1;
      inside = true;
      misses = 0;
      keep(i);
    }
  }
  return steady;
}

}  // namespace vl
