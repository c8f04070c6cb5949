// Motion curve, clip guards and moment picking on cached measurements of a 60 s clip.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "picking/clipguards.h"
#include "curve/curve.h"
#include "measure/measure.h"
#include "picking/pick.h"

namespace {

// Handheld-looking motion: slow drifts, pans, a few jerks and measurement noise.
std::vector<vl::AnalysisFrame> synthetic_frames(int n, double fps) {
  std::vector<vl::AnalysisFrame> frames(n);
  // The fixed seed gives the same frames on each call, so runs stay comparable. The noise keeps
  // the top 53 bits of the state and divides by 2^53, which yields values from -0.5 up to but not
  // including 0.5.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto noise = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
  };
  for (int i = 0; i < n; ++i) {
    const double t = i / fps;
    vl::AnalysisFrame& f = frames[i];
    f.state = 1;
    f.fields = 80 + 40 * noise();
    f.gridCoverage = 0.9;
    f.regionSpread = 1 + noise();
    // The jerk adds 12 during the first 0.3 s of each 17 s period, so a 60 s clip has four, at 0,
    // 17, 34 and 51 s; at 30 fps the first covers frames 0 to 8.
    f.motionX = 3 * std::sin(t * 0.4) + (std::fmod(t, 17) < 0.3 ? 12 : 0) + 0.8 * noise();
    f.motionY = 1.5 * std::sin(t * 0.9) + 0.8 * noise();
    f.zoom = (t > 30 && t < 36) ? 2.0 : 0.1 * noise();
    f.rotation = 0.05 * noise();
  }
  return frames;
}

void run_analysis(benchmark::State& state, double fps) {
  const int n = static_cast<int>(60 * fps);
  const std::vector<vl::AnalysisFrame> frames = synthetic_frames(n, fps);
  for (auto _ : state) {
    vl::CurveSettings st;
    st.fps = fps;
    vl::ClipAnalysis an;
    an.curve = vl::build_curve(st, frames, 1280);
    // One zero entry per curve level, set before the guards run because they share this mask, and
    // pick_moments then receives it inside the analysis. A fresh one per iteration keeps marks
    // from carrying over.
    an.guard_mask.assign(an.curve.level.size(), 0);
    std::vector<std::string> lines;
    vl::light_change_guard(an.curve, an.guard_mask, {}, fps);
    an.return_leg = vl::head_guard(an.curve, an.guard_mask, fps, 1.0, lines);
    vl::end_taper(an.curve, an.guard_mask, fps, 60);
    vl::PickEnv env;
    env.fps = fps;
    vl::PickedMoment m = vl::pick_moments(env, an, vl::PickParams{}, vl::MomentCount::All());
    benchmark::DoNotOptimize(m);
  }
}

void BM_CurveGuardsPick60sAt30fps(benchmark::State& state) { run_analysis(state, 30); }
void BM_CurveGuardsPick60sAt60fps(benchmark::State& state) { run_analysis(state, 60); }
BENCHMARK(BM_CurveGuardsPick60sAt30fps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurveGuardsPick60sAt60fps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
