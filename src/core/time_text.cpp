/*
 * Turns clock times and frame rates into fixed text. The stamps with a fraction first go through
 * split, which parts whole seconds from nanoseconds; gmtime_r or localtime_r then fills a
 * caller-owned tm, and the fraction is joined on last. local_log_stamp takes a time_t and needs no
 * split.
 */
#include "core/time_text.h"

#include <cstdlib>

#include <fmt/format.h>

namespace vl {

namespace {

using Clock = std::chrono::system_clock;

// Whole seconds since the epoch and the nanoseconds into that second (never negative).
std::pair<std::time_t, int64_t> split(Clock::time_point at) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // 0 and -1, which becomes second -1 and 999999999 ns.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return {static_cast<std::time_t>(seconds), rest};
}

std::string fraction(int64_t ns) {
  // The tests run from coarse to fine so the shortest exact form wins: 500000000 gives ".500",
  // 1500000 gives ".001500" and 1 gives ".000000001".
  if (ns == 0) return "";
  if (ns % 1000000 == 0) return fmt::format(".{:03}", ns / 1000000);
  if (ns % 1000 == 0) return fmt::format(".{:06}", ns / 1000);
  return fmt::format(".{:09}", ns);
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char text[64];
  size_t n = std::strftime(text, sizeof text, pattern, &tm);
  return std::string(text, n);
}

}  // namespace

std::string frame_rate_text(int64_t numerator, uint64_t denominator) {
  if (denominator == 1001 && (numerator == 24000 || numerator == 30000 || numerator == 60000)) {
    return fmt::format("{}/1001", numerator);
  }
  return fmt::format("{}", numerator);
}

std::string rfc3339_utc(Clock::time_point at) {
  auto [seconds, ns] = split(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return format_tm(utc, "%Y-%m-%dT%H:%M:%S") + fraction(ns) + "+00:00";
}

std::string rfc3339_now() { return rfc3339_utc(Clock::now()); }

std::string rfc3339_local(Clock::time_point at) {
  auto [seconds, ns] = split(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed from the offset itself, so -12600 seconds becomes 210 minutes and then
  // "-03:30".
  const long minutes = std::labs(offset) / 60;
  return format_tm(local, "%Y-%m-%dT%H:%M:%S") + fraction(ns) +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string backup_stamp(Clock::time_point at) {
  auto [seconds, ns] = split(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  return format_tm(local, "%Y%m%d-%H%M%S") + fmt::format("-{:03}", ns / 1000000);
}

std::string local_log_stamp(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  return format_tm(local, "%Y-%m-%d %H:%M:%S");
}

}  // namespace vl
