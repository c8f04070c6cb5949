// Start latency of a batch: the time from `start_batch` to its reply for one dropped folder of
// N one-second 320x180 clips (default 1,000), through the staged executable and the test
// driver. The start classifies every file (one probe process each, a few at a time) before it
// answers, so the figure is mostly the probes' process starts. Reported per round: total
// seconds, milliseconds per clip against the target (<= 30 ms), the CPU the driver's children
// (the probes) used per clip, and the core count and load average.
//
// After each reply the batch is stopped (phase stopping) so that it drains its first clip and
// ends; the driver is then closed.
//
// Usage: bench_start_latency [--clips N] [--rounds R]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string make_folder(int clips) {
  std::string clip = vltest::make_clip("bench-start-1s-320x180.mov",
                                       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  return vltest::clip_copies_folder(clip, clips, "bench-start");
}

// The answer to request `id`, waiting up to 30 minutes.
json answer_to(vltest::Driver& driver, long id) {
  auto deadline = Clock::now() + std::chrono::minutes(30);
  while (Clock::now() < deadline) {
    for (const auto& a : driver.answers()) {
      if (a.value("id", 0L) == id) return a;
    }
    ::usleep(2000);
  }
  return json();
}

// The CPU seconds of the reaped children of a process (its probes), from /proc/<pid>/stat.
double children_cpu_seconds(pid_t pid) {
  std::string stat = vltest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;  // from field 3 (state) on
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 15) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::atof(fields[13].c_str()) + std::atof(fields[14].c_str())) / ticks;  // cutime, cstime
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 1000;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clips") clips = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string folder = make_folder(clips);
  std::printf("start latency: %d clips of 1 s 320x180 in one folder, %d rounds; %s\n", clips, rounds,
              vlbench::machine_line().c_str());
  std::vector<double> per_clip;
  for (int round = 0; round < rounds; ++round) {
    vltest::Driver driver;
    json args = {{"paths", {folder}},
                 {"settings", {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", vltest::fresh_dir("bench-out")}}}};
    long id = 700000 + round;
    auto start = Clock::now();
    driver.send_line(json({{"id", id}, {"cmd", "start_batch"}, {"args", args}}).dump());
    json answer = answer_to(driver, id);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer.contains("reply")) {
      std::printf("round %d: no summary: %s\n", round + 1, answer.dump().c_str());
      return 1;
    }
    if (answer["reply"]["fileCount"] != clips) {
      std::printf("round %d: %s files, expected %d\n", round + 1, answer["reply"]["fileCount"].dump().c_str(), clips);
      return 1;
    }
    const double cpu = children_cpu_seconds(driver.pid());
    per_clip.push_back(seconds * 1000.0 / clips);
    std::printf("round %d: %.2f s total, start cost %.1f ms per clip (target <= 30 ms); probe CPU %.1f ms per clip; %s\n",
                round + 1, seconds, seconds * 1000.0 / clips, cpu * 1000.0 / clips, vlbench::machine_line().c_str());
    (void)driver.fn("runtime_set", {{"batch_phase", 3}});
    driver.wait_note([](const json& n) { return n.is_object() && n.value("event", "") == "batch-finished"; });
    driver.close_and_wait();
  }
  (void)vltest::run_process("rm", {"-rf", folder.substr(0, folder.rfind('/'))});
  std::sort(per_clip.begin(), per_clip.end());
  const size_t n = per_clip.size();
  const double median = n == 0 ? 0 : n % 2 ? per_clip[n / 2] : (per_clip[n / 2 - 1] + per_clip[n / 2]) / 2;
  std::printf("start cost per clip, median of %d rounds: %.1f ms (target <= 30 ms: %s); %s\n", rounds, median,
              median <= 30 ? "met" : "NOT met", vlbench::machine_line().c_str());
  return 0;
}
