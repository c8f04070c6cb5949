/*
 * Turns ramp jobs and their completion records into single lines of JSON and appends such lines to
 * a file. A job is written out whole, while a completion record carries just a key string, with a
 * time and an origin in the inline form. The text functions touch no file; append_line adds the
 * line end and does the writing.
 */
#include "render/rampjobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "fmt/format.h"

namespace vl {

JsonValue ramp_job_value(const RampJob& job) {
  // Null stands for an absent list, while a list that is present but empty becomes [].
  JsonValue spd = JsonValue::null();
  if (job.conformSpd) {
    std::vector<JsonValue> items;
    items.reserve(job.conformSpd->size());
    for (double v : *job.conformSpd) items.push_back(JsonValue::of(v));
    spd = JsonValue::array(std::move(items));
  }
  return JsonValue::object({
      {"clip", JsonValue::of(job.clip)},
      {"file", JsonValue::of(job.file)},
      {"dest", JsonValue::of(job.dest)},
      {"M", JsonValue::of(job.M)},
      {"inS", JsonValue::of(job.inS)},
      {"outS", JsonValue::of(job.outS)},
      {"srcFps", JsonValue::of(job.srcFps)},
      {"srcDuration", JsonValue::of(job.srcDuration)},
      {"conformSpd", std::move(spd)},
      {"stabDur", job.stabDur ? JsonValue::of(*job.stabDur) : JsonValue::null()},
      {"outDur", JsonValue::of(job.outDur)},
      {"score", JsonValue::of(job.score)},
      {"conf", JsonValue::of(job.conf)},
      {"floorRelaxed", JsonValue::of(job.floorRelaxed)},
      {"analysisWidth", JsonValue::of(job.analysisWidth)},
  });
}

std::string ramp_job_json(const RampJob& job) { return to_json_text(ramp_job_value(job)); }

// The times are not part of the key, so two jobs that differ only in inS or outS share one.
std::string ramp_job_key(const RampJob& job) { return job.clip + "|" + job.M + "|" + job.dest; }

std::string ramp_done_line(const std::string& key) {
  return to_json_text(JsonValue::object({{"key", JsonValue::of(key)}}));
}

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The cast and the divisions below round toward zero, so times before 1970 leave negative
  // remainders that must be borrowed back. One millisecond before the epoch gives ms -1 and secs
  // 0, corrected to 999 and -1, and then rem 86399 on day -1: 23:59:59.999.
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  // Proleptic Gregorian civil date from days since 1970-01-01.
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Counts days from 1 March of year 0, which puts the leap day at the end of the counted year.
  // Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For doy 306 mp is 10 and d is 1, so m is 1: 1 January.
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, which turns 1969 into 1970 in this
  // example.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60, ms);
}

std::string ramp_done_inline_line(const std::string& key, std::chrono::system_clock::time_point now) {
  return to_json_text(JsonValue::object({{"key", JsonValue::of(key)},
                                         {"ts", JsonValue::of(rfc3339_utc_millis(now))},
                                         {"by", JsonValue::of("inline-manual-bake")}}));
}

Status append_line(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(fmt::format("Could not open {}: {}", path, std::strerror(errno)));
  std::string line = text;
  line += '\n';
  // One write: with O_APPEND the kernel places the whole line at the end atomically.
  ssize_t n;
  // An interrupted write that returns -1 has written nothing, so repeating it cannot double the
  // line.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Saved here because close may overwrite errno.
  int write_errno = errno;
  ::close(fd);
  if (n < 0) return err(fmt::format("Could not write {}: {}", path, std::strerror(write_errno)));
  // The rest is not written in a second call, since another process's line could land in between.
  if (static_cast<size_t>(n) != line.size()) return err(fmt::format("Could not write {}: short write", path));
  return {};
}

}  // namespace vl
