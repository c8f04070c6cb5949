// Trim renders against the same FFmpeg runs by hand, on a generated 1080p clip.
// Compare "engine" with "by_hand" (+ "failed_hw" for conform renders, which on a machine
// without VideoToolbox pay one failed hardware attempt before the software encode).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "setup/context.h"
#include "media/encode.h"
#include "base/process.h"
#include "base/tool_args.h"
#include "base/jsnum.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "render/render.h"

namespace {

// Times vl::render_trim against equivalent tool runs made by hand, in two cases: a conform that
// slows the 50 fps clip to 25, and a plain stream copy. Both benchmarks share one generated clip
// and its probe, built on the first call to setup(). Each iteration runs the engine and the
// hand-made commands in turn, adding wall time to separate sums that are averaged into counters
// after the loop. The conform case first checks that both sides use the same encoder arguments,
// since the comparison means nothing otherwise.
const std::string kStage = vlbench::stage_dir();

struct Setup {
  std::string dir;
  std::string clip;  // 1080p50, 6 s
  vl::MediaProbe probe;
};

// The work folder, removed when the benchmark exits.
std::string g_work_dir;
void remove_work_dir() {
  if (!g_work_dir.empty()) (void)vl::run_tool("/bin/rm", {"-rf", g_work_dir});
}

// The function-local static runs the lambda once, on the first call. Both benchmarks call this
// before their loops, so making the clip is not timed.
const Setup& setup() {
  static Setup s = [] {
    Setup st;
    st.dir = vl::private_temp_dir() + "/bench-render-" + vl::random_hex(6);
    (void)vl::run_tool("/bin/mkdir", {"-p", st.dir});
    // The path is copied to a global because the exit handler cannot use the Setup: that static
    // finishes construction after atexit registers the handler, so it is destroyed before the
    // handler runs. g_work_dir was constructed before main and is still alive then.
    g_work_dir = st.dir;
    std::atexit(remove_work_dir);
    st.clip = st.dir + "/src1080p50.mov";
    if (!vlbench::make_test_clip(kStage + "/vl-render", "testsrc2=s=1920x1080:r=50:d=6", st.clip))
      std::abort();
    st.probe = *vl::probe_media_with(kStage + "/vl-probe", st.clip);
    return st;
  }();
  return s;
}

// rate_text must equal the text of a standard rate; without a match no rate is set. Against the 50
// fps clip, "25" asks for a conform and "50" keeps the source rate.
vl::EngineRunContext context(const std::string& rate_text) {
  vl::EngineRunContext ctx;
  ctx.analysis_program = kStage + "/vl-analysis";
  ctx.probe_program = kStage + "/vl-probe";
  ctx.encoder_program = kStage + "/vl-render";
  for (const auto& r : vl::standard_frame_rates())
    if (r.text == rate_text) ctx.set_rate(r);
  return ctx;
}

constexpr double kIn = 1.0, kOut = 2.0;

// The conform render's hardware list as the trim render builds it (start half a frame early).
std::vector<std::string> conform_hw_args(const Setup& s, const std::string& out) {
  vl::EncodeSource src = vl::source_for_encode(false, false, s.probe);
  // The seek goes half a frame early: (1.0 * 50 - 0.5) / 50 gives "0.990000", between frame 49 at
  // 0.98 s and frame 50 at 1.00 s, so rounding cannot skip the wanted first frame. An itsscale of
  // 2 doubles the timestamps, so the 50 source frames of this one second play for 2 s at 25 fps.
  std::vector<std::string> a{"-hide_banner", "-y", "-ss", vl::format_js_fixed((kIn * 50 - 0.5) / 50, 6),
                             "-itsscale", "2", "-autorotate", "1", "-i", s.clip, "-an",
                             "-frames:v", "50", "-r", "25", "-avoid_negative_ts", "make_zero"};
  std::optional<bool> hevc;
  auto codec = vl::encoder_args_with(src, hevc, kStage + "/vl-render", "40M");
  a.insert(a.end(), codec.begin(), codec.end());
  // The output path must stay last, because BM_ConformTrim leaves out the final argument when it
  // compares lists.
  a.insert(a.end(), {"-map_metadata", "0", "-metadata:s:v:0", "rotate=0", "-movflags",
                     "+faststart+write_colr", out});
  return a;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Both -ss and -t stand before -i, so they limit what is read from the input: "1.000" and "1.000"
// for kIn 1 and kOut 2. With -c copy nothing is decoded, so the cut depends on the clip's
// keyframes.
std::vector<std::string> copy_args(const Setup& s, const std::string& out) {
  return {"-hide_banner", "-y", "-ss", vl::format_js_fixed(kIn, 3), "-t",
          vl::format_js_fixed(kOut - kIn, 3), "-i", s.clip, "-c", "copy",
          "-avoid_negative_ts", "make_zero", "-map_metadata", "0", "-movflags",
          "+faststart+write_colr", out};
}

// The software list the engine actually ran (its last encoder call), read through a logging
// wrapper around the real encoder.
std::vector<std::string> engine_software_list(const Setup& s, const std::string& out) {
  std::string wrapper = s.dir + "/log-enc";
  std::string log = s.dir + "/log-enc.txt";
  ::unlink(log.c_str());
  {
    // The inner scope closes the script before it is run. Its ">" truncates the log on each call,
    // which is why only the last call's arguments remain, one per line. The exec passes the real
    // encoder's exit status back to the engine.
    std::ofstream w(wrapper, std::ios::trunc);
    w << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log << "'\nexec "
      << kStage << "/vl-render \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  auto ctx = context("25");
  ctx.encoder_program = wrapper;
  vl::EncodeSource src = vl::source_for_encode(false, false, s.probe);
  // A failed render gives an empty list, which the caller treats as a mismatch.
  if (!vl::render_trim(ctx, src, s.clip, out, s.probe, kIn, kOut).ok()) return {};
  std::ifstream in(log);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

// Each iteration runs the three alternately, so machine load hits them alike.
void BM_ConformTrim(benchmark::State& state) {
  const Setup& s = setup();
  auto ctx = context("25");
  vl::EncodeSource src = vl::source_for_encode(false, false, s.probe);
  auto hw = conform_hw_args(s, s.dir + "/hw.mov");
  // select_encoder derives the list for the by-hand encode from the hardware list, and the check
  // below compares its result with what the engine ran.
  auto sw = *vl::select_encoder(conform_hw_args(s, s.dir + "/hand_trim.mov"));
  auto ran = engine_software_list(s, s.dir + "/engine_trim.mov");
  // The engine encodes into a hidden part file next to the target, so the last argument is checked
  // by itself and the rest must match exactly. The empty test comes first because back() and end()
  // - 1 need at least one element.
  if (ran.empty() || ran.back() != s.dir + "/.engine_trim.part.mov" ||
      std::vector<std::string>(ran.begin(), ran.end() - 1) !=
          std::vector<std::string>(sw.begin(), sw.end() - 1)) {
    state.SkipWithError("the by-hand list differs from the engine's");
    return;
  }
  double engine = 0, failed_hw = 0, hand = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = vl::render_trim(ctx, src, s.clip, s.dir + "/engine_trim.mov", s.probe, kIn, kOut);
    engine += ms_since(t0);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    // The same ctx serves each iteration, so its pending lines are dropped here, between the timed
    // sections, to keep them from carrying over.
    ctx.pending_lines.clear();
    t0 = std::chrono::steady_clock::now();
    // The result is not checked, since this attempt is expected to fail where the hardware encoder
    // is absent; only its duration matters.
    benchmark::DoNotOptimize(vl::run_tool(kStage + "/vl-render", hw));
    failed_hw += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto h = vl::run_tool(kStage + "/vl-render", sw);
    hand += ms_since(t0);
    if (!h.ok() || !h->success()) state.SkipWithError("by-hand conform failed");
  }
  double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine / n;
  state.counters["failed_hw_ms"] = failed_hw / n;
  state.counters["by_hand_ms"] = hand / n;
  // The failed attempt is taken off before comparing: engine 1300 ms, failed attempt 100 ms and by
  // hand 1000 ms give 20 percent.
  state.counters["overhead_pct"] = (engine - failed_hw - hand) / hand * 100;
}

// The 50 fps target equals the clip's own rate, so the by-hand side is a stream copy. The probe of
// the copied file is timed separately to show how much of the engine's extra time one such check
// would explain.
void BM_CopyTrim(benchmark::State& state) {
  const Setup& s = setup();
  auto ctx = context("50");
  vl::EncodeSource src = vl::source_for_encode(false, false, s.probe);
  auto args = copy_args(s, s.dir + "/hand_copy.mov");
  double engine = 0, hand = 0, probe = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = vl::render_trim(ctx, src, s.clip, s.dir + "/engine_copy.mov", s.probe, kIn, kOut);
    engine += ms_since(t0);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    t0 = std::chrono::steady_clock::now();
    auto h = vl::run_tool(kStage + "/vl-analysis", args);
    hand += ms_since(t0);
    if (!h.ok() || !h->success()) state.SkipWithError("by-hand copy failed");
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vl::probe_media_with(kStage + "/vl-probe", s.dir + "/hand_copy.mov"));
    probe += ms_since(t0);
  }
  state.counters["engine_ms"] = engine / static_cast<double>(state.iterations());
  state.counters["by_hand_ms"] = hand / static_cast<double>(state.iterations());
  state.counters["verify_probe_ms"] = probe / static_cast<double>(state.iterations());
  state.counters["overhead_pct"] = (engine - hand) / hand * 100;
  // With engine 60 ms, by hand 40 ms and probe 15 ms, overhead_pct is 50 and this figure is 12.5.
  state.counters["overhead_beyond_probe_pct"] = (engine - hand - probe) / hand * 100;
}

}  // namespace

// The work happens in child processes, so wall time is reported; this process's CPU time would
// miss nearly all of it.
BENCHMARK(BM_ConformTrim)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_CopyTrim)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_MAIN();
