// Source identities through the portability worker. Compare:
//   SampledFingerprint/cold   with  SampledFingerprint/cached   (ms per file: worker start vs lookup)
//   VerifyInPlace             (ms per source found at its recorded path: one sampled check)
//   Refresh200/recorded       with  Refresh200/unrecorded   (a 200-clip job opened with and without
//                                                            recorded whole-file hashes; 1 MiB clips)
// The whole-file hash throughput is compared as whole processes: the worker's "full" operation
// against sha256sum on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/runtime_state.h"
#include "base/privtmp.h"
#include "bench_support.h"
#include "jobfiles/digest.h"
#include "jobfiles/evidence.h"
#include "jobfiles/identity.h"
#include "sessions/open_refresh.h"
#include "platform/self_path.h"

namespace {

const std::string& work_dir() {
  static std::string dir = vlbench::job_scratch_dir("identity");
  return dir;
}

std::string write_clip(const std::string& path, size_t size, int seed) {
  std::string bytes(size, static_cast<char>('a' + seed % 26));
  bytes.replace(0, std::to_string(seed).size(), std::to_string(seed));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)vl::write_all_fd(fd, bytes);
  ::close(fd);
  return bytes;
}

// A new modification time: a new file key, so the caches miss.
void touch(const std::string& path, long stamp) {
  timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void BM_SampledFingerprintCold(benchmark::State& state) {
  std::string path = work_dir() + "/cold.mov";
  write_clip(path, 4 << 20, 1);
  long stamp = 1000000000;
  for (auto _ : state) {
    touch(path, ++stamp);
    benchmark::DoNotOptimize(vl::fingerprint_cache_lookup(path));
  }
}
BENCHMARK(BM_SampledFingerprintCold)->Name("SampledFingerprint/cold")->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SampledFingerprintCached(benchmark::State& state) {
  std::string path = work_dir() + "/cached.mov";
  write_clip(path, 4 << 20, 2);
  (void)vl::fingerprint_cache_lookup(path);
  for (auto _ : state) benchmark::DoNotOptimize(vl::fingerprint_cache_lookup(path));
}
BENCHMARK(BM_SampledFingerprintCached)->Name("SampledFingerprint/cached")->Unit(benchmark::kMillisecond);

void BM_VerifyInPlace(benchmark::State& state) {
  std::string path = work_dir() + "/job/in-place.mov";
  write_clip(path, 4 << 20, 3);
  vl::SourceEvidence evidence;
  evidence.path = path;
  evidence.size_bytes = 4 << 20;
  evidence.fingerprint = vl::fingerprint_cache_lookup(path);
  for (auto _ : state) {
    vl::SearchBudget budget = vl::search_budget_for(false);
    auto resolved = vl::verify_source_identity(work_dir() + "/job", evidence, {}, std::nullopt, std::nullopt, budget, false);
    if (!resolved.ok()) state.SkipWithError(resolved.error().c_str());
  }
}
BENCHMARK(BM_VerifyInPlace)->Name("VerifyInPlace")->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Refresh200(benchmark::State& state) {
  const bool recorded = state.range(0) == 1;
  std::string job = work_dir() + (recorded ? "/job-recorded" : "/job-unrecorded");
  (void)vl::make_folders(job + "/data");
  vl::IdentityRefresh refresh;
  refresh.state = std::make_shared<vl::RuntimeState>();
  refresh.state->output_folder.set(job);
  refresh.job_folder = job;
  std::vector<std::string> contents;
  for (int i = 0; i < 200; ++i) {
    std::string path = job + "/clip" + std::to_string(i) + ".mov";
    contents.push_back(write_clip(path, 1 << 20, i));
    refresh.sources.push_back(path);
  }
  long stamp = 1100000000;
  for (auto _ : state) {
    state.PauseTiming();
    ++stamp;
    refresh.rows.clear();
    for (size_t i = 0; i < refresh.sources.size(); ++i) {
      const auto& path = refresh.sources[i];
      touch(path, stamp);
      nlohmann::json row = {{"file", path}};
      if (recorded) {
        // What an earlier open recorded: computed here, outside the timing, from the bytes.
        std::string size_le(8, '\0');
        uint64_t size = contents[i].size();
        for (int b = 0; b < 8; ++b) size_le[b] = static_cast<char>((size >> (8 * b)) & 0xff);
        row["fingerprint"] = vl::sha256_hex(contents[i] + contents[i] + size_le).substr(0, 12);
        row["sizeBytes"] = size;
        row["fullFingerprintSha256"] = vl::sha256_hex(contents[i]);
      }
      refresh.rows.emplace(path, row);
    }
    state.ResumeTiming();
    vl::refresh_identities_on_open(refresh);
  }
}
BENCHMARK(BM_Refresh200)->Name("Refresh200")->ArgName("recorded")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
