// Runner overhead per clip: one batch of N one-second 320x180 clips (default 32) with one
// engine and outputMode "xml", through the staged executable and the test driver.
//
//   overhead per clip = (batch wall time - sum of the clips' own engine times) / N
//
// The batch wall time runs from the start_batch request to batch-finished (the start's own
// probing included, reported apart); the engine times are the `elapsed` of each job-complete.
// Also reported: the latency from a clip's last engine line (its engine is about to exit) to its
// job-complete, as seen by this client, which stamps each line the moment it arrives.
//
// Usage: bench_runner_overhead [--clips N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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
  return vltest::clip_copies_folder(clip, clips, "bench-runner");
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--clips") clips = std::atoi(argv[i + 1]);
  }
  std::string folder = make_folder(clips);
  vltest::Driver driver;
  json args = {{"paths", {folder}},
               {"settings", {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", vltest::fresh_dir("bench-out")}}}};
  const long id = 900001;
  const auto start = Clock::now();
  driver.send_line(json({{"id", id}, {"cmd", "start_batch"}, {"args", args}}).dump());

  // Stamp every note and answer as it arrives.
  std::vector<std::pair<Clock::time_point, json>> notes;
  std::optional<Clock::time_point> replied;
  std::optional<Clock::time_point> finished;
  const auto guard = start + std::chrono::minutes(30);
  while (!finished && Clock::now() < guard) {
    auto now = Clock::now();
    if (!replied) {
      for (const auto& a : driver.answers()) {
        if (a.value("id", 0L) != id) continue;
        if (!a.contains("reply")) {
          std::printf("no summary: %s\n", a.dump().c_str());
          return 1;
        }
        replied = now;
      }
    }
    auto seen = driver.notes();
    for (size_t i = notes.size(); i < seen.size(); ++i) {
      notes.emplace_back(now, seen[i]);
      if (seen[i].value("event", "") == "batch-finished") finished = now;
    }
    ::usleep(500);
  }
  if (!finished || !replied) {
    std::printf("the batch did not finish\n");
    return 1;
  }

  double engine_s = 0;
  size_t completes = 0, failures = 0;
  std::vector<double> latencies;
  std::map<std::string, Clock::time_point> last_engine_line;
  for (const auto& [at, note] : notes) {
    const std::string event = note.value("event", "");
    const json& payload = note.contains("payload") ? note["payload"] : json();
    if ((event == "engine-event" || event == "engine-log") && payload.is_object()) {
      std::string file = payload.value("file", payload.value("source", ""));
      if (!file.empty()) last_engine_line[file] = at;
    }
    if (event == "job-complete") {
      ++completes;
      if (!payload.value("success", false)) ++failures;
      if (payload["elapsed"].is_number()) engine_s += payload["elapsed"].get<double>();
      auto last = last_engine_line.find(payload.value("file", ""));
      if (last != last_engine_line.end()) latencies.push_back(ms_between(last->second, at));
    }
  }
  const double wall_ms = ms_between(start, *finished);
  const double start_ms = ms_between(start, *replied);
  const double run_ms = ms_between(*replied, *finished);
  std::printf("runner overhead: %d clips of 1 s 320x180, workers 1, outputMode xml (%zu job-complete, %zu failed)\n",
              clips, completes, failures);
  std::printf("batch wall %.0f ms (start reply %.0f ms, reply to batch-finished %.0f ms); engines %.0f ms\n", wall_ms,
              start_ms, run_ms, engine_s * 1000);
  std::printf("overhead per clip: %.1f ms from the request, %.1f ms from the start reply\n",
              (wall_ms - engine_s * 1000) / clips, (run_ms - engine_s * 1000) / clips);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    std::printf("last engine line -> job-complete: median %.1f ms, max %.1f ms (%zu clips)\n",
                latencies[latencies.size() / 2], latencies.back(), latencies.size());
  }
  driver.close_and_wait();
  return 0;
}
