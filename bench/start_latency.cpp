// Start latency of a batch: the time from `start_batch` to its reply for one dropped folder of
// N one-second 320x180 clips (default 1,000), through the staged executable and the test
// driver. The start classifies every file (one probe each) before it answers, so the figure is
// mostly probing. Reported: total seconds and milliseconds per clip, per round.
//
// After each reply the batch is stopped (phase stopping) so that it drains its first clip and
// ends; the driver is then closed.
//
// Usage: bench_start_latency [--clips N] [--rounds R]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

}  // namespace

int main(int argc, char** argv) {
  int clips = 1000;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clips") clips = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::string folder = make_folder(clips);
  std::printf("start latency: %d clips of 1 s 320x180 in one folder, %d rounds\n", clips, rounds);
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
    std::printf("round %d: %.2f s total, %.1f ms per clip\n", round + 1, seconds, seconds * 1000.0 / clips);
    (void)driver.fn("runtime_set", {{"batch_phase", 3}});
    driver.wait_note([](const json& n) { return n.is_object() && n.value("event", "") == "batch-finished"; });
    driver.close_and_wait();
  }
  return 0;
}
