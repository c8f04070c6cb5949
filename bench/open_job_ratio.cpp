// Opening a 500-source job whose sources are all at their recorded paths (the portability check
// of the open: job files read, every source's sampled fingerprint checked) against computing the
// same 500 sampled fingerprints in one process. Prints the ratio (median of 3 opens / median of
// 3 in-process passes), each side's range and CPU time (this process and its reaped workers, a
// median per run), and the machine's cores and load.
//   build/bench_open_job_ratio
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "jobfiles/gate.h"
#include "jobfiles/portability_worker.h"
#include "jobfiles/resolution_cache.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kSources = 500;

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time so far of this process and of its children that ended, in ms.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  }
  return total;
}

}  // namespace

int main() {
  const std::string dir = vlbench::job_scratch_dir("open-ratio");
  (void)vl::make_folders(dir + "/footage");
  std::vector<std::string> paths;
  json rows = json::array();
  for (int i = 0; i < kSources; ++i) {
    std::string path = dir + "/footage/clip" + std::to_string(i) + ".mov";
    std::string bytes(65536, static_cast<char>('a' + i % 26));
    bytes.replace(0, std::to_string(i).size(), std::to_string(i));
    write_bytes(path, bytes);
    auto fingerprint = vl::portability_payload("sample", path);
    rows.push_back({{"file", path},
                    {"source", path},
                    {"fingerprint", fingerprint.ok() ? *fingerprint : ""},
                    {"sizeBytes", bytes.size()},
                    {"durationSeconds", 1.0},
                    {"sourceRelative", "../footage/clip" + std::to_string(i) + ".mov"},
                    {"originalSource", path}});
    paths.push_back(path);
  }
  const std::string job = dir + "/job";
  write_bytes(job + "/data/session.json", json{{"rows", rows}}.dump());
  write_bytes(job + "/Job.vlmoments", json{{"moments", rows}}.dump());

  std::vector<double> opens, open_cpu;
  size_t resolved = 0;
  for (int run = 0; run < 3; ++run) {
    std::remove(vl::resolution_cache_path(job).c_str());  // every open resolves afresh
    const double cpu = cpu_ms();
    auto start = Clock::now();
    auto report = vl::check_portable_job(job, std::nullopt, std::nullopt, true, vl::kGateOpen);
    opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    open_cpu.push_back(cpu_ms() - cpu);
    if (!report.ok()) {
      std::fprintf(stderr, "open failed: %s\n", report.error().c_str());
      return 1;
    }
    resolved = report->resolved_sources;
  }
  std::vector<double> plain, plain_cpu;
  for (int run = 0; run < 3; ++run) {
    const double cpu = cpu_ms();
    auto start = Clock::now();
    for (const auto& path : paths) {
      if (!vl::portability_payload("sample", path).ok()) return 1;
    }
    plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    plain_cpu.push_back(cpu_ms() - cpu);
  }
  const double open_ms = median(opens), plain_ms = median(plain);
  auto [open_low, open_high] = std::minmax_element(opens.begin(), opens.end());
  auto [plain_low, plain_high] = std::minmax_element(plain.begin(), plain.end());
  std::printf("open of a %d-source job in place: %.1f ms (%.1f-%.1f, cpu %.1f ms, resolved %zu); the same sampled "
              "fingerprints in one process: %.1f ms (%.1f-%.1f, cpu %.1f ms); ratio %.2f (target <= 2) [%s]\n",
              kSources, open_ms, *open_low, *open_high, median(open_cpu), resolved, plain_ms, *plain_low,
              *plain_high, median(plain_cpu), open_ms / plain_ms, vlbench::machine_line().c_str());
  return 0;
}
