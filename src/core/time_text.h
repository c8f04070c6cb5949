#pragma once
// Time and rate texts written into job files, logs and engine command lines.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace vl {

// "24000/1001", "30000/1001" or "60000/1001" for the three NTSC rates, else the numerator
// alone in decimal ("25", "-30", "48000" for 48000/1001).
std::string frame_rate_text(int64_t numerator, uint64_t denominator);

// The time in UTC as RFC 3339 with "+00:00": a fraction only when the sub-second part is not
// zero, of 3, 6 or 9 digits (the fewest that show it exactly).
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
std::string rfc3339_now();

// The local time as RFC 3339 with the local offset "+HH:MM", the fraction as above.
std::string rfc3339_local(std::chrono::system_clock::time_point at);

// Local "%Y%m%d-%H%M%S-%3f" (milliseconds): the stamp of session backups.
std::string backup_stamp(std::chrono::system_clock::time_point at);

// Local "%Y-%m-%d %H:%M:%S": the stamp of job log lines.
std::string local_log_stamp(std::time_t at);

}  // namespace vl
