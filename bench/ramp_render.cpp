// Ramp renders on a generated 1080p25 clip: wall time and the peak memory (largest maximum
// resident set of any FFmpeg child) of the part-by-part render against the one-pass FFmpeg
// render of the same variant, of reversed 10 s windows, and of the 4-variant batch graph.
// Every encode here first pays one failed hardware (VideoToolbox) attempt, as on any machine
// without it; both sides of each comparison pay it alike.
//
//   build/bench_ramp_render [repetitions]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "setup/context.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "render/ramp_plan.h"
#include "render/ramp_render.h"
#include "base/process.h"
#include "base/result.h"

namespace {

const std::string kStage = vlbench::stage_dir();

struct Setup {
  std::string dir;
  std::string clip;     // 1080p25, 12 s, H.264 4:2:0
  std::string wrapper;  // runs vl-render under /usr/bin/time, appending max RSS (KiB) to rss_log
  std::string rss_log;
  vl::EncodeSource src;
};

const Setup& setup() {
  static Setup s = [] {
    Setup st;
    st.dir = vl::private_temp_dir() + "/bench-ramp-" + vl::random_hex(6);
    ::mkdir(st.dir.c_str(), 0700);
    st.clip = st.dir + "/src1080p25.mov";
    if (!vlbench::make_test_clip(kStage + "/vl-render", "testsrc2=s=1920x1080:r=25:d=12",
                                 st.clip)) {
      std::fprintf(stderr, "could not make the source clip\n");
      std::exit(1);
    }
    st.rss_log = st.dir + "/rss.log";
    st.wrapper = st.dir + "/vl-render";
    FILE* f = std::fopen(st.wrapper.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\nexec /usr/bin/time -a -o '%s' -f '%%M' '%s/vl-render' \"$@\"\n",
                 st.rss_log.c_str(), kStage.c_str());
    std::fclose(f);
    ::chmod(st.wrapper.c_str(), 0700);
    auto probe = vl::probe_media_with(kStage + "/vl-probe", st.clip);
    st.src = vl::source_for_encode(false, false, *probe);
    return st;
  }();
  return s;
}

vl::EngineRunContext context() {
  vl::EngineRunContext ctx;
  ctx.analysis_program = kStage + "/vl-analysis";
  ctx.probe_program = kStage + "/vl-probe";
  ctx.encoder_program = setup().wrapper;
  return ctx;  // conform 25
}

vl::RampPlan plan(const std::string& kind, bool reverse, const std::string& name) {
  vl::RampSettings s;
  s.reverse = reverse;
  vl::RampWindow w;
  w.input_path = setup().clip;
  w.base_path = setup().dir + "/" + name + "_" + kind;
  w.in_s = 1;
  w.out_s = 11;  // a 10 s window
  w.fps = 25;
  w.duration_s = 12;
  w.kind = kind;
  auto p = vl::plan_ramp(context(), s, w);
  if (!p) std::exit(1);
  return *p;
}

// One piece holding every frame of the 10 s window, played backwards.
vl::RampPlan whole_window_reversed(const std::string& name) {
  vl::RampPlan p;
  p.source_path = setup().clip;
  p.output_path = setup().dir + "/" + name + ".mov";
  p.source_fps = 25;
  p.window_start = 25;
  vl::RampPiece piece;
  piece.kind = "zone";
  piece.first = 0;
  for (uint32_t i = 0; i < 250; ++i) piece.frames.push_back(i);
  piece.span = 250;
  piece.reversed = true;
  p.pieces.push_back(piece);
  return p;
}

struct Figure {
  double seconds = 0;   // median wall time
  double max_rss_mb = 0;
};

long max_rss_kib() {
  FILE* f = std::fopen(setup().rss_log.c_str(), "r");
  if (f == nullptr) return 0;
  long best = 0, v = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "%ld", &v) == 1) best = std::max(best, v);
  std::fclose(f);
  return best;
}

Figure measure(int reps, const std::function<vl::Status()>& render) {
  std::vector<double> times;
  long rss = 0;
  for (int i = 0; i < reps; ++i) {
    ::unlink(setup().rss_log.c_str());
    auto t0 = std::chrono::steady_clock::now();
    vl::Status st = render();
    auto t1 = std::chrono::steady_clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "render failed: %s\n", st.error().c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    rss = std::max(rss, max_rss_kib());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], rss / 1024.0};
}

void row(const char* name, const Figure& f) {
  std::printf("%-58s %8.2f s %9.0f MB\n", name, f.seconds, f.max_rss_mb);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const vl::EncodeSource& src = setup().src;
  std::printf("ramp renders, 1080p25 source, 10 s window, median of %d run(s); peak = largest child max RSS\n\n", reps);
  std::printf("%-58s %10s %12s\n", "render", "time", "peak");

  // Side by side: the same variant, part by part and in one FFmpeg pass.
  for (const char* kind : {"easein", "middle"}) {
    vl::RampPlan p = plan(kind, false, "pbp");
    vl::RampPlan q = plan(kind, false, "one");
    Figure pbp = measure(reps, [&] {
      auto ctx = context();
      return vl::render_conform(ctx, src, kind, p);
    });
    Figure one = measure(reps, [&] {
      auto ctx = context();
      return vl::render_ramp_one_pass(ctx, src, q, kind);
    });
    std::string a = std::string(kind) + ": part-by-part (render_conform)";
    std::string b = std::string(kind) + ": one pass (render_ramp_one_pass)";
    row(a.c_str(), pbp);
    row(b.c_str(), one);
    std::printf("%-58s %8.2fx\n", (std::string(kind) + ": part-by-part / one pass").c_str(), pbp.seconds / one.seconds);
  }

  // Reversed windows: the reverse filter holds every selected frame of a piece until its end.
  {
    vl::RampPlan p = plan("easein", true, "rev-pbp");
    vl::RampPlan q = plan("easein", true, "rev-one");
    row("easein reversed: part-by-part", measure(reps, [&] {
          auto ctx = context();
          return vl::render_conform(ctx, src, "easein", p);
        }));
    row("easein reversed: one pass", measure(reps, [&] {
          auto ctx = context();
          return vl::render_ramp_one_pass(ctx, src, q, "easein");
        }));
    vl::RampPlan w1 = whole_window_reversed("whole-rev-pbp");
    vl::RampPlan w2 = whole_window_reversed("whole-rev-one");
    row("whole 10 s window reversed (250 frames): part-by-part", measure(reps, [&] {
          auto ctx = context();
          return vl::render_conform(ctx, src, "reverse", w1);
        }));
    row("whole 10 s window reversed (250 frames): one pass", measure(reps, [&] {
          auto ctx = context();
          return vl::render_ramp_one_pass(ctx, src, w2, "reverse");
        }));
  }

  // Four variants: one decode split into every piece, against four one-pass renders.
  for (bool reverse : {false, true}) {
    std::vector<vl::RampPlan> plans;
    for (const char* kind : {"easein", "easeout", "middle", "easeinout"})
      plans.push_back(plan(kind, reverse, reverse ? "batch-rev" : "batch"));
    Figure batch = measure(reps, [&] {
      auto ctx = context();
      return vl::render_ramp_batch(ctx, src, plans);
    });
    Figure singles = measure(reps, [&] {
      auto ctx = context();
      for (const auto& p : plans) {
        vl::Status st = vl::render_ramp_one_pass(ctx, src, p, "variant");
        if (!st.ok()) return st;
      }
      return vl::Status();
    });
    row(reverse ? "4 variants reversed: batch graph" : "4 variants: batch graph", batch);
    row(reverse ? "4 variants reversed: 4 one-pass renders" : "4 variants: 4 one-pass renders", singles);
  }
  std::string rm_dir = setup().dir;
  (void)vl::run_tool("/bin/rm", {"-rf", rm_dir});
  return 0;
}
