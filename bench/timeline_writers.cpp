// The timeline writers of one tier: Selects and Full Clips + Selects (xmeml and FCPXML), folder
// timelines "both", media facts from a table. 1,000 and 10,000 moments over 200 sources.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "timeline/fcpxml.h"
#include "timeline/grouping.h"
#include "timeline/xmeml_sequence.h"

namespace {

// Moment i goes to source i % 200, so 1,000 moments give each source 5 and 10,000 give it 50.
// Paths and rates depend on the source number alone, so moments of one source agree on them.
// Moment 201 is source 1: clip1.mov in Day 1, letter B, 50 fps, in at 11.
std::vector<vl::MomentResult> tier(size_t count) {
  std::vector<vl::MomentResult> moments;
  moments.reserve(count);
  const double rates[] = {25, 50, 24000.0 / 1001, 30000.0 / 1001};
  for (size_t i = 0; i < count; ++i) {
    size_t source = i % 200;
    vl::MomentResult m;
    m.file = "/Volumes/Card A/Day " + std::to_string(source % 7) + "/clip" + std::to_string(source) + ".mov";
    m.clip = "clip" + std::to_string(source) + ".mov";
    m.moment = std::string(1, static_cast<char>('A' + (i / 200) % 26));
    m.flag = i % 3 == 0 ? "review" : "ok";
    m.relative_dir = "Day " + std::to_string(source % 7) + "/Cam";
    m.src_fps = rates[source % 4];
    m.src_duration = 600;
    // The start moves on by 11 each round over the sources, so the 4-long moments of one source do
    // not overlap: at 10,000 the last starts at 49 * 11 = 539. The modulus keeps every out point
    // at 593 or less, inside the 600 duration.
    m.in = static_cast<double>((i / 200) * 11 % 590);
    m.out = m.in + 4;
    m.width = 1920;
    m.height = 1080;
    moments.push_back(m);
  }
  return moments;
}

vl::MediaFacts facts_of(const std::string& path) {
  vl::MediaFacts facts;
  // Varies with the path's length but is the same at each call for one path, and no file is
  // opened.
  facts.timecode_frames = 90000 + static_cast<int64_t>(path.size());
  facts.audio = vl::MediaAudio{2, 48000};
  facts.audio_tracks = 1;
  return facts;
}

void BM_TimelineWriters(benchmark::State& state) {
  std::vector<vl::MomentResult> moments = tier(static_cast<size_t>(state.range(0)));
  vl::StandardRate conform = vl::snap_frame_rate(25);
  vl::BuildContextScope scope({false, 0, vl::TimelinesChoice::both});
  size_t xmeml_bytes = 0, fcpxml_bytes = 0;
  for (auto _ : state) {
    // Restarted each pass, so the byte counters describe one pass and not the sum over iterations.
    xmeml_bytes = fcpxml_bytes = 0;
    vl::XmemlProject selects = vl::write_xmeml_sequence(moments, conform, "Trip", facts_of);
    for (const auto& [folder, doc] : selects.per_sequence) xmeml_bytes += doc.size();
    xmeml_bytes += selects.combined.size();
    std::string fcp = vl::write_fcpxml(moments, conform, "Trip", facts_of, true);
    fcpxml_bytes += fcp.size();
    vl::FullClipsFiles full = vl::full_clips_and_selects_files(moments, conform, "Trip", facts_of, "/out/Trip.xml");
    for (const auto& [path, doc] : full.xmeml) xmeml_bytes += doc.size();
    fcpxml_bytes += full.fcpxml.size();
    benchmark::DoNotOptimize(xmeml_bytes);
  }
  double n = static_cast<double>(state.range(0));
  state.counters["us_per_moment"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["xmeml_bytes_per_moment"] = static_cast<double>(xmeml_bytes) / n;
  state.counters["fcpxml_bytes_per_moment"] = static_cast<double>(fcpxml_bytes) / n;
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux and is the process's high-water mark, so the 10,000 run
  // also carries whatever peak the 1,000 run reached.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TimelineWriters)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
