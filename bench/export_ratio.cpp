// Exports growing with their moments: runs bench_export_10k (beside this program) for 1,000 and
// for 10,000 moments with portable paths on, each in a process of its own, and prints the time
// ratio (10k / 10 × 1k, whole export: plan, build and write) and the 10k export's peak resident
// memory against the bytes it wrote, with the machine's load.
//   build/bench_export_ratio
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "base/process.h"

namespace {

struct Run {
  double ms = 0;
  double bytes = 0;
  double peak_kib = 0;
};

double field(const std::string& line, const char* name) {
  const std::string key = std::string(" ") + name + "=";
  size_t at = line.find(key);
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

bool run(const std::string& program, int moments, Run& out) {
  auto done = vl::run_tool(program, {std::to_string(moments), "on"});
  if (!done.ok() || !done->success()) return false;
  const std::string line = " " + done->stdout_bytes;
  out.ms = field(line, "plan_ms") + field(line, "build_ms") + field(line, "write_ms");
  out.bytes = field(line, "bytes");
  out.peak_kib = field(line, "peak_rss_kib");
  return out.bytes > 0;
}

}  // namespace

int main() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string dir(self, static_cast<size_t>(n));
  const std::string program = dir.substr(0, dir.rfind('/')) + "/bench_export_10k";
  Run small, large;
  // One warm-up run so that both measured runs find the same caches and page cache.
  if (!run(program, 1000, small) || !run(program, 1000, small) || !run(program, 10000, large)) {
    std::fprintf(stderr, "bench_export_10k failed\n");
    return 1;
  }
  std::printf("export, 1k moments: %.0f ms; 10k moments: %.0f ms; ratio 10k / (10 x 1k) %.2f (target <= 1.15); "
              "10k peak resident %.0f MB for %.0f MB written: %.2f x (target <= 2) [%s]\n",
              small.ms, large.ms, large.ms / (10 * small.ms), large.peak_kib / 1024, large.bytes / 1048576,
              large.peak_kib * 1024 / large.bytes, vlbench::machine_line().c_str());
  return 0;
}
