#pragma once
// A curve pass over hand-made series, for testing single stages.
#include <algorithm>
#include <vector>

#include "curve/curve.h"
#include "measure/measure.h"
#include "curve/reversals.h"

namespace vltest {

// n frames at fps; scale 1; every series zero, consistency 1, no steady frames.
struct PassFixture {
  vl::CurveSettings st;
  std::vector<vl::AnalysisFrame> frames;
  vl::CurvePass pass;

  explicit PassFixture(int64_t n, double fps = 25, double dirWeight = 1.0) {
    st.fps = fps;
    st.dirWeight = dirWeight;
    frames.assign(n, vl::AnalysisFrame{});
    pass.settings = &st;
    pass.frames = &frames;
    pass.fps = fps;
    pass.scale = 1;
    pass.penalty = 3 * dirWeight;
    pass.N = n;
    pass.M = std::max<int64_t>(n, 1);
    for (auto& s : pass.S) s.assign(n, 0);
    pass.curve.level.assign(pass.M, 0);
    pass.curve.held.assign(pass.M, 0);
    pass.curve.baseLevel.assign(pass.M, 0);
    pass.curve.meanMotion.assign(pass.M, 0);
    pass.curve.consistency.assign(pass.M, 1);
    pass.curve.steady.assign(pass.M, 0);
  }
  PassFixture(const PassFixture&) = delete;

  // Frames whose level equals v.
  std::vector<int> at_level(double v) const {
    std::vector<int> out;
    for (size_t i = 0; i < pass.curve.level.size(); ++i)
      if (pass.curve.level[i] == v) out.push_back(static_cast<int>(i));
    return out;
  }
  template <class T>
  void fill(std::vector<T>& series, int a, int b, double v) {  // [a, b)
    for (int i = a; i < b; ++i) series[i] = static_cast<T>(v);
  }
};

// The frames a..b inclusive.
inline std::vector<int> span(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

}  // namespace vltest
