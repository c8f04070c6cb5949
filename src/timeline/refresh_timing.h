#pragma once
// Timing records of job refreshes (a batch end, an import, …), written to the job's
// data/refresh-timings.log as one line each.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// "%Y-%m-%d %H:%M:%S · {text}\n" in local time.
std::string refresh_timing_line(std::string_view sanitized, std::time_t now);

// Appends the line to data/refresh-timings.log of the job folder as an append-only job file
// (created when missing; a link or anything but a regular file at that name is refused).
Status append_refresh_timing_line(const std::string& job_folder, const std::string& line);

}  // namespace vl
