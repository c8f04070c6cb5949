/*
 * Measures the steps of a job refresh and writes them as one log line. A record is started first,
 * each finished step then adds a lap counted from the previous one, and the closing call adds the
 * total. Durations come from the monotonic clock, so a change of the system time does not disturb
 * them; only the stamp at the line's start is wall time.
 */
#include "timeline/refresh_timing.h"

#include <fmt/format.h>

#include <ctime>

#include "core/time_text.h"
#include "jobfiles/append.h"
#include "core/paths.h"

namespace vl {

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

TimingRecord start_timing_record(std::string job_folder, std::string label) {
  TimingRecord r;
  r.job_folder = std::move(job_folder);
  r.label = std::move(label);
  r.start_ns = r.last_lap_ns = monotonic_ns();
  return r;
}

void timing_lap(TimingRecord& record, const std::string& label) {
  int64_t now = monotonic_ns();
  // Milliseconds are cut, not rounded: 2999999 ns shows as "+2 ms", so the laps may add up to less
  // than the total.
  record.laps.push_back(fmt::format("{} +{} ms", label, (now - record.last_lap_ns) / 1000000));
  record.last_lap_ns = now;
}

void append_refresh_timing(TimingRecord record) {
  if (!stat_is_folder(child_path(record.job_folder, "data"))) return;
  int64_t total_ms = (monotonic_ns() - record.start_ns) / 1000000;
  std::string text = fmt::format("[{}] {} \u00B7 total {} ms", record.label, fmt::join(record.laps, " \u00B7 "), total_ms);
  (void)append_refresh_timing_line(record.job_folder, refresh_timing_line(text, std::time(nullptr)));
}

std::string refresh_timing_line(std::string_view sanitized, std::time_t now) {
  return fmt::format("{} \u00B7 {}\n", local_log_stamp(now), sanitized);
}

Status append_refresh_timing_line(const std::string& job_folder, const std::string& line) {
  return append_job_line(job_folder, job_folder + "/data/refresh-timings.log", line);
}

}  // namespace vl
