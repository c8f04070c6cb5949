// Matching proxies to chosen originals folders: 200 analysed proxies (a small real H.264 clip,
// copied) against 2,000 RAW candidates in 20 folders, each candidate with an XMP sidecar.
//
// Counters: "ms_per_candidate" (describing the candidates, sidecars included), "folder_listings"
// (folders listed for sidecars), "ms_per_analysed_path" (the whole match divided by the proxies:
// one vl-probe run each plus the grading), "peak_rss_mb".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/process.h"
#include "originals/watch.h"
#include "originals/candidates.h"
#include "originals/match.h"
#include "mediatools/raw_format.h"

namespace {

// Proxies are spread over the folders by index, so 200 proxies over 20 folders take clips 0 to 9
// of each folder. With 100 clips per folder, each proxy has a RAW file with the same stem; keep
// kProxies / kFolders at or below kPerFolder to preserve that.
constexpr int kProxies = 200;
constexpr int kFolders = 20;
constexpr int kPerFolder = 100;

// Paths are absolute. The folders all lie under root + "/RAW", which is what the match benchmark
// searches as a whole.
struct Fixture {
  std::string root;
  std::vector<std::string> proxies;
  std::vector<std::string> folders;
};

// Built on the first call and shared by both benchmarks through the function's static. Each
// benchmark calls it ahead of its timed loop, so writing the files never enters a measurement.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.root = vlbench::job_scratch_dir("originals-match");
    (void)vl::run_tool("/bin/mkdir", {"-p", f.root + "/Proxy", f.root + "/RAW"});
    const std::string clip = f.root + "/clip.mp4";
    if (!vlbench::make_test_clip(vlbench::stage_dir() + "/vl-render", "testsrc2=s=320x180:r=25:d=0.4", clip)) std::abort();
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < kProxies; ++i) {
      char name[64];
      // For i = 47 the folder is 47 % 20 = 7 and the clip 47 / 20 = 2, giving D07C002_proxy.mp4,
      // the partner of RAW/Day07/D07C002.R3D.
      std::snprintf(name, sizeof name, "/Proxy/D%02dC%03d_proxy.mp4", i % kFolders, i / kFolders);
      f.proxies.push_back(f.root + name);
      std::ofstream(f.proxies.back(), std::ios::binary) << bytes;
    }
    for (int d = 0; d < kFolders; ++d) {
      char folder[32];
      std::snprintf(folder, sizeof folder, "/RAW/Day%02d", d);
      f.folders.push_back(f.root + folder);
      (void)vl::run_tool("/bin/mkdir", {"-p", f.folders.back()});
      for (int c = 0; c < kPerFolder; ++c) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "/D%02dC%03d", d, c);
        std::ofstream(f.folders.back() + stem + ".R3D") << "RED1 frame data";
        // The minute-second field repeats after 60 clips: clips 15 and 75 of one folder both carry
        // 01:00:15:00, so timecode and reel together do not single out a candidate.
        std::ofstream(f.folders.back() + stem + ".xmp")
            << "<x:xmpmeta><rdf:RDF><rdf:Description xmpDM:reelName=\"R" << d << "\" xmpDM:timecode=\"01:00:"
            << c % 60 << ":00\"/></rdf:RDF></x:xmpmeta>";
      }
    }
    return f;
  }();
  return f;
}

void BM_DescribeCandidates(benchmark::State& state) {
  const Fixture& f = fixture();
  vl::MediaScan scan;
  // The scans add to one MediaScan and run once, so the timed loop covers describing the files but
  // not finding them.
  for (const auto& folder : f.folders) vl::scan_folder_tree(scan, folder, 8);
  uint64_t listings = 0;
  size_t described = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // A new cache per iteration makes each pass pay for its sidecar listings again, and keeps
    // listings_made() a count for one pass.
    vl::FolderListings cache;
    std::vector<vl::Original> candidates;
    for (const auto& file : scan.found) {
      candidates.push_back(vl::build_original_record(file, vl::raw_format_label(file).value_or("video"), cache));
    }
    // The clock is read while the vector and cache are still alive, so freeing them is not
    // counted.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(candidates.data());
    listings = cache.listings_made();
    described = candidates.size();
  }
  state.counters["candidates"] = static_cast<double>(described);
  // The sum covers all iterations: 6 s over 3 iterations and 2,000 candidates gives 6000 / 3 /
  // 2000 = 1 ms.
  state.counters["ms_per_candidate"] = seconds * 1000.0 / static_cast<double>(state.iterations()) / static_cast<double>(described);
  state.counters["folder_listings"] = static_cast<double>(listings);
  state.counters["peak_rss_mb"] = vlbench::peak_rss_mb();
}
BENCHMARK(BM_DescribeCandidates)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MatchOriginals(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string probe = vlbench::stage_dir() + "/vl-probe";
  vl::MatchStats stats;
  double seconds = 0;
  size_t matched = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The match gets the RAW root, not the 20 folders, so finding the candidates is part of the
    // measured time.
    auto rows = vl::match_proxies_to_folders(probe, f.proxies, {f.root + "/RAW"}, "", std::nullopt, &stats);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!rows) state.SkipWithError(rows.error().c_str());
    matched = 0;
    for (const auto& row : *rows) matched += row.original_path ? 1 : 0;
  }
  state.counters["ms_per_analysed_path"] = seconds * 1000.0 / static_cast<double>(state.iterations()) / kProxies;
  state.counters["candidates"] = static_cast<double>(stats.candidates);
  state.counters["folder_listings"] = static_cast<double>(stats.folder_listings);
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["peak_rss_mb"] = vlbench::peak_rss_mb();
}
BENCHMARK(BM_MatchOriginals)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
