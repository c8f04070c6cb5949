// Picking the moments of a 60 s clip at 25 fps (1500 analysed frames) from a cached curve.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "picking/pick.h"

namespace {

// Times the picker on a generated clip, so no decoding or analysis enters the figures. A fixed
// seed and plain arithmetic build the same curve on every run, with each per-frame array sized to
// the frame count given by the benchmark argument. Both benchmarks build the clip once before
// their timed loop and then pick from it repeatedly: one asks for a single moment, the other for
// all of them with weak ones kept.
vl::ClipAnalysis synthetic_clip(size_t n) {
  vl::ClipAnalysis a;
  auto& c = a.curve;
  c.level.resize(n);
  c.held.assign(n, 0);
  c.baseLevel.resize(n);
  c.meanMotion.resize(n);
  c.consistency.resize(n);
  c.steady.assign(n, 0);
  for (auto& comp : c.components) comp.resize(n);
  a.guard_mask.assign(n, 0);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The shift leaves 53 bits, and the divisor is 2^53, so the result lies in [0, 1) and every
    // value is exact in a double.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 25.0;
    // Alternating calm takes, shaky passages, fast pans and holds between them.
    const int phase = static_cast<int>(t / 6) % 4;
    // Each phase lasts 6 s, or 150 frames, and the cycle repeats after 24 s. Frame 450 is t = 18,
    // phase 3, so its level falls between 0.9 and 1.5.
    const double base = phase == 0 ? 0.4 : phase == 1 ? 3.5 : phase == 2 ? 1.6 : 0.9;
    c.level[i] = base + 0.6 * rnd();
    c.baseLevel[i] = static_cast<float>(base);
    c.meanMotion[i] = phase == 2 ? 30 + 20 * rnd() : phase == 3 ? 2 + rnd() : 0.8 * rnd();
    c.consistency[i] = phase == 1 ? 0.4 : 0.9;
    c.components[0][i] = std::sin(t * 0.7) * (phase == 2 ? 30 : 1.5);
    c.components[1][i] = std::cos(t * 0.3) * 0.8;
    c.components[2][i] = phase == 3 ? 0.9 : 0.1;
    c.components[3][i] = 0.05 * rnd();
    c.held[i] = (i % 97) < 3;
  }
  c.outAndBack = {{0, 200}, {1, 700}, {2, 1200}};
  return a;
}

void BM_PickPrimary(benchmark::State& state) {
  vl::ClipAnalysis a = synthetic_clip(static_cast<size_t>(state.range(0)));
  vl::PickEnv env;
  env.fps = 25;
  for (auto _ : state) {
    auto m = vl::pick_moments(env, a, vl::PickParams{}, vl::MomentCount{false, 1});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PickPrimary)->Arg(1500)->Unit(benchmark::kMicrosecond);

void BM_PickAllWithWeak(benchmark::State& state) {
  vl::ClipAnalysis a = synthetic_clip(static_cast<size_t>(state.range(0)));
  vl::PickEnv env;
  env.fps = 25;
  vl::PickParams p;
  p.keepWeakMoments = 1;
  size_t moments = 0;
  for (auto _ : state) {
    auto m = vl::pick_moments(env, a, p, vl::MomentCount{true, 0});
    // The primary moment is held outside the optional extras, hence the 1.
    moments = 1 + (m.extras ? m.extras->size() : 0);
    benchmark::DoNotOptimize(m);
  }
  state.counters["moments"] = static_cast<double>(moments);
}
BENCHMARK(BM_PickAllWithWeak)->Arg(1500)->Arg(15000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
