// The originals pass of a batch start over 500 dropped RED originals in 50 card folders
// (Shoot/DayNN/CardNN/RAW) with one proxy each beside them (…/RAW/Proxy, a small real ProRes
// Proxy clip, copied), against the same 500 proxy probes run 8 at a time by a plain runner.
// Prints the ratio (pass wall time / plain probes) and the machine's load.
//   build/bench_originals_ratio
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mediatools/collect.h"
#include "bench_support.h"
#include "base/files.h"
#include "base/process.h"
#include "originals/batch_pass.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, which wall clock adjustments do not move.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Writes the card tree, times one pass over it, then times the bare probes of the same proxies. A
// missing clip or a failed pass returns 1; the ratio is only printed and does not change the exit
// code.
int main() {
  const std::string root = vlbench::job_scratch_dir("originals-ratio");
  const std::string probe = vlbench::stage_dir() + "/vl-probe";
  const std::string clip = root + "/clip.mov";
  (void)vl::run_tool(vlbench::stage_dir() + "/vl-render",
                     {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=0.4",
                      "-c:v", "prores_ks", "-profile:v", "0", clip});
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The render's own result is dropped above, so a failed render shows up here as an empty read.
  if (bytes.empty()) return 1;
  std::vector<vl::SkippedFile> originals;
  std::vector<std::string> proxies;
  // 5 days x 10 cards x 10 clips make the 500 pairs. For d = 3, c = 7, n = 4 the original is
  // Shoot/Day03/Card07/RAW/D03C07N04.R3D and its proxy RAW/Proxy/D03C07N04_proxy.mov.
  for (int d = 0; d < 5; ++d) {
    for (int c = 0; c < 10; ++c) {
      char card[64];
      std::snprintf(card, sizeof card, "/Shoot/Day%02d/Card%02d/RAW", d, c);
      const std::string raw = root + card;
      (void)vl::make_folders(raw + "/Proxy");
      for (int n = 0; n < 10; ++n) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "/D%02dC%02dN%02d", d, c, n);
        std::ofstream(raw + stem + ".R3D") << "RED1 frame data";
        std::ofstream(raw + "/Proxy" + stem + "_proxy.mov", std::ios::binary) << bytes;
        originals.push_back({raw + stem + ".R3D", raw, "RED REDCODE RAW (.R3D)"});
        // This list serves the plain runs only. The pass is handed the originals and has to find
        // the proxies itself.
        proxies.push_back(raw + "/Proxy" + stem + "_proxy.mov");
      }
    }
  }

  const std::string job = root + "/Job";
  (void)vl::make_folders(job);
  vl::OriginalsRuntime runtime;
  // Starts empty, so its size after the pass is the number of clip jobs the pass left.
  std::vector<vl::ClipJob> jobs;
  vl::OriginalsPassStats stats;
  auto start = Clock::now();
  auto pass = vl::scan_and_link_originals(job, jobs, originals, probe, runtime, &stats);
  // Taken before the result is checked, so nothing but the pass is timed.
  const double pass_ms = ms_since(start);
  if (!pass) {
    std::fprintf(stderr, "pass failed: %s\n", pass.error().c_str());
    return 1;
  }

  // What the pass asks of each proxy, run plainly.
  std::vector<std::vector<std::string>> runs;
  for (const auto& proxy : proxies) {
    runs.push_back({"-v", "error", "-show_format", "-show_entries",
                    "stream=codec_type,codec_name,codec_tag_string,profile,pix_fmt,width,height,avg_frame_rate,"
                    "r_frame_rate,duration,color_primaries,color_transfer,color_space,channels,sample_rate:stream_tags:"
                    "format=format_name,duration,size,bit_rate:format_tags",
                    "-of", "json", proxy});
  }
  // The argument lists are complete by now, so the second measurement holds just the probe runs.
  start = Clock::now();
  vlbench::run_side_by_side(probe, runs, 8);
  const double plain_ms = ms_since(start);
  // A ratio of 1.50 means, for example, 900 ms for the pass against 600 ms for the probes alone;
  // what lies above 1 is the cost of the pass beyond probing.
  std::printf("originals pass, 500 RAW + 500 proxies: %.1f ms (%llu probes, %zu clip jobs); the same probes 8 at a "
              "time: %.1f ms; ratio %.2f (target <= 1.5) [%s]\n",
              pass_ms, static_cast<unsigned long long>(stats.probes), jobs.size(), plain_ms, pass_ms / plain_ms,
              vlbench::machine_line().c_str());
  return 0;
}
