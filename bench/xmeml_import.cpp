// The timeline import on a generated 60 MB xmeml (about 15,000–20,000 clip items over 200
// sources): tokenizer throughput, tree-and-walk time per clip item with probes from a table,
// real vl-probe runs per distinct file, and peak RSS.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>

#include "bench_support.h"
#include "timeline/xmeml_reader.h"
#include "core/xml_pull.h"
#include "../tools/xmeml_generator.h"

namespace {

constexpr size_t kSources = 200;
constexpr size_t kTarget = 60u * 1000 * 1000;

struct Fixture {
  std::string dir;
  std::string text;
  size_t items = 0;
};

// 200 sources: hard links to one short real clip, so vl-probe can read each of them.
const Fixture& fixture() {
  // Built on the first call and shared by every benchmark here; each one fetches it before its
  // timed loop, so generating the text and the clip is not measured.
  static const Fixture f = [] {
    Fixture f;
    f.dir = vlbench::job_scratch_dir("xmeml");
    const std::string clip = f.dir + "/one.mov";
    // 10.01 s at 60000/1001 frames a second is exactly 600 frames.
    if (!vlbench::make_test_clip(vlbench::stage_dir() + "/vl-render", "testsrc2=s=160x90:r=60000/1001:d=10.01", clip))
      std::abort();
    // link() fails when the name exists, so the scratch folder must not already hold these names,
    // and the clip must sit on the same file system as its links.
    for (size_t s = 0; s < kSources; ++s)
      if (::link(clip.c_str(), (f.dir + "/" + vltools::source_name(s)).c_str()) != 0) std::abort();
    f.text = vltools::generate_xmeml(f.dir, kSources, kTarget, &f.items);
    return f;
  }();
  return f;
}

// The peak belongs to the whole process: it includes the fixture's text and any benchmark that ran
// earlier. The file size is in units of 1,000,000 bytes, the peak in units of 1,048,576.
void peak_rss(benchmark::State& state) {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["file_mb"] = static_cast<double>(fixture().text.size()) / 1e6;
}

void BM_XmlPullTokenize(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t events = 0;
  for (auto _ : state) {
    vl::xml::PullReader reader(f.text);
    events = 0;
    for (;;) {
      vl::xml::Event e = reader.next();
      // Malformed input ends the pass just as the end of the text does, so the events counter then
      // covers only what came before it.
      if (e.kind == vl::xml::EventKind::End || e.kind == vl::xml::EventKind::Malformed) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["events"] = static_cast<double>(events);
  peak_rss(state);
}
BENCHMARK(BM_XmlPullTokenize)->Unit(benchmark::kMillisecond);

void BM_XmemlParseAndWalk(benchmark::State& state) {
  const Fixture& f = fixture();
  // Gives the same answer for every path without touching a file, so the loop times the parser and
  // not the probing.
  vl::ClipProber table = [](const std::string&, bool) -> vl::Result<std::optional<vl::ClipProbe>> {
    return std::optional<vl::ClipProbe>(vl::ClipProbe{60000.0 / 1001, 600, 1920, 1080});
  };
  size_t clips = 0;
  for (auto _ : state) {
    auto result = vl::parse_xmeml(f.text, f.dir + "/cut.xml", table);
    if (!result.ok()) std::abort();
    clips = result->clips.size();
    benchmark::DoNotOptimize(clips);
  }
  state.counters["clip_items"] = static_cast<double>(f.items);
  state.counters["clips"] = static_cast<double>(clips);
  // Items times iterations over the elapsed time, inverted to time per item: 150 ms for 15,000
  // items is 10 us each.
  state.counters["us_per_item"] = benchmark::Counter(static_cast<double>(f.items),
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  peak_rss(state);
}
BENCHMARK(BM_XmemlParseAndWalk)->Unit(benchmark::kMillisecond);

void BM_XmemlRealProbes(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string probe = vlbench::stage_dir() + "/vl-probe";
  std::map<std::string, int> runs;
  // Counts each call under its path before passing it on to the real probe, so repeated probes of
  // one file show up.
  vl::ClipProber counting = [&](const std::string& path, bool count_frames) {
    runs[path] += 1;
    return vl::probe_clip_media(probe, path, count_frames);
  };
  size_t clips = 0;
  for (auto _ : state) {
    // Cleared each pass, or the ratio below would grow with the number of iterations.
    runs.clear();
    auto result = vl::parse_xmeml(f.text, f.dir + "/cut.xml", counting);
    if (!result.ok()) std::abort();
    clips = result->clips.size();
  }
  size_t total = 0;
  for (const auto& [path, n] : runs) total += static_cast<size_t>(n);
  // Calls over distinct paths: 200 calls for 200 files give 1.0, 400 give 2.0. No calls at all
  // give 0 instead of a division by zero.
  state.counters["probe_runs_per_file"] = runs.empty() ? 0 : static_cast<double>(total) / static_cast<double>(runs.size());
  state.counters["clips"] = static_cast<double>(clips);
  peak_rss(state);
}
BENCHMARK(BM_XmemlRealProbes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
