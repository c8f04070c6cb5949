// Cost of the shake measurement per frame pair: high-pass, whole-frame and tile correlation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <unistd.h>

#include <chrono>

#include "base/privtmp.h"
#include "measure/shake.h"
#include "measure/shake_fft.h"
#include "base/process.h"

namespace {

// Frames of a smooth random texture seen through a window that jitters by a few pixels.
std::vector<std::vector<uint8_t>> jitter_frames(uint32_t h, size_t count) {
  // The window is 384 wide and starts at 40 to 48, so the furthest column read is 48 + 383 = 431,
  // inside 480. The furthest row is h + 47, inside h + 80. A larger jitter or start offset must
  // keep within these margins.
  const size_t tw = 480, th = h + 80;
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> d(-100, 100);
  // One random value per 4 pixels. The 2 extra keep the right and lower neighbours, ix + 1 and iy
  // + 1, inside the grid.
  const size_t gw = tw / 4 + 2, gh = th / 4 + 2;
  std::vector<double> g(gw * gh);
  for (auto& v : g) v = d(rng);
  // Blends the four grid values around a pixel. For x = 41, fx is 10.25, so column 10 weighs 0.75
  // and column 11 weighs 0.25. Grid values within ±100 keep the result between 28 and 228.
  auto at = [&](size_t x, size_t y) {
    double fx = x / 4.0, fy = y / 4.0;
    size_t ix = static_cast<size_t>(fx), iy = static_cast<size_t>(fy);
    double ax = fx - ix, ay = fy - iy;
    double top = g[iy * gw + ix] * (1 - ax) + g[iy * gw + ix + 1] * ax;
    double bot = g[(iy + 1) * gw + ix] * (1 - ax) + g[(iy + 1) * gw + ix + 1] * ax;
    return 128 + top * (1 - ay) + bot * ay;
  };
  // All windows look at the same texture with offsets of 0 to 8, so any two frames differ by at
  // most 8 pixels on each axis, also when the caller wraps from the last frame to the first.
  std::uniform_int_distribution<int> step(0, 8);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t f = 0; f < count; ++f) {
    size_t x0 = 40 + step(rng), y0 = 40 + step(rng);
    std::vector<uint8_t> frame(384 * h);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < 384; ++x)
        frame[y * 384 + x] = static_cast<uint8_t>(std::clamp(std::lround(at(x0 + x, y0 + y)), 0L, 255L));
    frames.push_back(std::move(frame));
  }
  return frames;
}

// One iteration = one frame added = one frame pair measured (whole frame and all tiles).
void BM_ShakeFramePair(benchmark::State& state) {
  const uint32_t h = static_cast<uint32_t>(state.range(0));
  auto frames = jitter_frames(h, 16);
  vl::ShakeMeter meter(h);
  // The first frame has no predecessor to pair with, so it goes in before timing starts.
  meter.add_frame(frames[0].data());
  size_t i = 1;
  for (auto _ : state) {
    meter.add_frame(frames[i % frames.size()].data());
    ++i;
    // Keeps the stored pairs from growing without bound over a long run. The meter is primed again
    // with frame 0, untimed. At one pair per frame, i is then 4097, and 4097 % 16 = 1, so the
    // sequence goes on with frame 1 as it did at the start.
    if (meter.measurement().pairs.size() >= 4096) {
      state.PauseTiming();
      meter.take();
      meter.add_frame(frames[0].data());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ShakeFramePair)->Arg(216)->Arg(288)->Unit(benchmark::kMillisecond);

// The transforms alone: forward spectrum of one frame and one correlation.
void BM_PhaseCorrelateWholeFrame(benchmark::State& state) {
  vl::PhaseCorrelator corr(384, 216);
  std::vector<double> a(corr.spectrum_size()), b(corr.spectrum_size()), img(384 * 216);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(-20, 20);
  for (auto& v : img) v = d(rng);
  // The reference spectrum is made once. Each timed pass transforms the same image again and
  // correlates it with itself, so the true shift is zero.
  corr.forward(img.data(), 384, a.data());
  for (auto _ : state) {
    corr.forward(img.data(), 384, b.data());
    benchmark::DoNotOptimize(corr.correlate(a.data(), b.data()));
  }
}
BENCHMARK(BM_PhaseCorrelateWholeFrame)->Unit(benchmark::kMillisecond);

// The same measurement on a 96x72 image, 6,912 pixels against 82,944 for the whole frame, a
// twelfth.
void BM_PhaseCorrelateTile(benchmark::State& state) {
  vl::PhaseCorrelator corr(96, 72);
  std::vector<double> a(corr.spectrum_size()), b(corr.spectrum_size()), img(96 * 72);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-20, 20);
  for (auto& v : img) v = d(rng);
  corr.forward(img.data(), 96, a.data());
  for (auto _ : state) {
    corr.forward(img.data(), 96, b.data());
    benchmark::DoNotOptimize(corr.correlate(a.data(), b.data()));
  }
}
BENCHMARK(BM_PhaseCorrelateTile)->Unit(benchmark::kMicrosecond);

// The whole measurement of a clip against a plain FFmpeg run that decodes the same grey
// frames: "ratio" is the measured run's time over the plain run's.
void BM_MeasureShakeVersusPlainDecode(benchmark::State& state) {
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  auto clip = vl::make_temp_file(vl::private_temp_dir(), "shake_bench_", ".mp4");
  if (!clip.ok()) {
    state.SkipWithError(clip.error().c_str());
    return;
  }
  auto made = vl::run_tool(ffmpeg, {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc2=s=1280x720:r=25:d=4", "-c:v", "libx264", "-preset",
                                    "ultrafast", clip.value()});
  if (!made.ok() || !made->success()) {
    ::unlink(clip->c_str());
    state.SkipWithError("could not make the clip");
    return;
  }
  // Both runs get this one argument list, so they decode the same frames and differ only in the
  // measuring.
  const auto args = vl::shake_decoder_args(0, 4, 216, false, {"-autorotate", "1", "-i", clip.value()});
  double plain_s = 0, shake_s = 0;
  for (auto _ : state) {
    // The two runs alternate within each iteration, so a slow change in machine load falls on both
    // sides of the ratio.
    auto t0 = std::chrono::steady_clock::now();
    auto plain = vl::run_tool(ffmpeg, args);
    auto t1 = std::chrono::steady_clock::now();
    auto measured = vl::measure_shake(ffmpeg, args, 216);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain);
    benchmark::DoNotOptimize(measured);
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    shake_s += std::chrono::duration<double>(t2 - t1).count();
    // Only the measured run counts as the iteration's time; the plain run shows up in the counters
    // alone.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  ::unlink(clip->c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = 1000 * plain_s / n;
  state.counters["shake_ms"] = 1000 * shake_s / n;
  state.counters["ratio"] = shake_s / plain_s;
}
// UseManualTime makes the library report the time given to SetIterationTime rather than the whole
// loop body, which holds both runs.
BENCHMARK(BM_MeasureShakeVersusPlainDecode)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
