#pragma once
// Timing records of job refreshes (a batch end, an import, …), written to the job's
// data/refresh-timings.log as one line each.
#include <cstdint>
#include <string>
#include <vector>

namespace vl {

struct TimingRecord {
  std::string job_folder;
  std::string label;
  int64_t start_ns = 0;     // monotonic clock
  int64_t last_lap_ns = 0;  // monotonic clock
  std::vector<std::string> laps;
};

// A record that starts now.
TimingRecord start_timing_record(std::string job_folder, std::string label);

// Appends "{label} +{ms} ms" (milliseconds since the previous lap) and makes now the last lap.
void timing_lap(TimingRecord& record, const std::string& label);

// When the job's data folder exists, appends "{local time} · [{label}] {laps joined by " · "} ·
// total {ms} ms" to data/refresh-timings.log. Failures are ignored.
void append_refresh_timing(TimingRecord record);

}  // namespace vl
