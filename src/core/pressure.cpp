/*
 * Turns raw machine readings into one pressure sample of CPU, memory pressure, swap and heat, and
 * derives an engine ceiling from a core count. Text readings are trimmed and then parsed strictly,
 * so a malformed value counts as unknown instead of as zero. CPU idle is the difference between
 * two samples, so the caller keeps one CpuBaseline and passes it to each call.
 */
#include "core/pressure.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace vl {

std::optional<uint64_t> parse_unsigned_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that v cannot wrap: with v at 1844674407370955161, a next digit
    // of 5 still fits and 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The trimming matters to parse_unsigned_text, which rejects a text with any character other than
// digits after the sign.
std::optional<std::string> sysctl_value(const std::string& key, MachineReadings& machine) {
  auto v = machine.sysctl_value(key);
  if (!v) return std::nullopt;
  return std::string(trim_ascii_space(*v));
}

unsigned physical_cpu_count(MachineReadings& machine) {
  if (auto text = sysctl_value("hw.physicalcpu", machine)) {
    if (auto n = parse_unsigned_text(*text); n && *n <= std::numeric_limits<unsigned>::max())
      return static_cast<unsigned>(*n);
  }
  long online = machine.online_cpus();
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// 1 core gives 1, 10 cores give 5 and 24 cores give 8.
unsigned default_engine_ceiling(unsigned cores) {
  unsigned c = cores / 2;
  if (c == 0) c = 1;
  if (c > 8) c = 8;
  return c;
}

// Takes the word after "used =": "used = 1024.50M" splits into 1024.50 and M, giving 1024.5 *
// 1048576 = 1074266112 bytes. An unlisted unit character leaves the number as plain bytes.
std::optional<uint64_t> parse_swap_used(std::string_view text) {
  size_t at = text.find("used =");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 6);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  size_t word_end = 0;
  while (word_end < rest.size() && !space(rest[word_end])) ++word_end;
  std::string_view word = rest.substr(0, word_end);
  size_t run = 0;
  while (run < word.size() && ((word[run] >= '0' && word[run] <= '9') || word[run] == '.')) ++run;
  if (run == 0 || run == word.size()) return std::nullopt;  // no number, or no unit character
  std::string number(word.substr(0, run));
  // The whole run must be one decimal number (digits with at most one dot).
  size_t dots = 0;
  bool digit = false;
  for (char c : number) {
    if (c == '.') ++dots;
    else digit = true;
  }
  if (dots > 1 || !digit) return std::nullopt;
  double v = std::strtod(number.c_str(), nullptr);
  double scale = 1;
  switch (word[run]) {
    case 'K': case 'k': scale = 1024.0; break;
    case 'M': case 'm': scale = 1048576.0; break;
    case 'G': case 'g': scale = 1073741824.0; break;
    case 'T': case 't': scale = 1099511627776.0; break;
    default: break;
  }
  double bytes = v * scale;
  if (!(bytes > 0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so such a value is capped first.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

PressureSample sample_system_pressure(CpuBaseline& baseline, MachineReadings& machine) {
  PressureSample s;
  // CPU.
  if (auto ticks = machine.cpu_ticks()) {
    const CpuTicks& now = *ticks;
    bool usable = false;
    if (baseline.valid) {
      const CpuTicks& b = baseline.ticks;
      // A counter below its baseline would wrap in the unsigned subtraction, so the whole sample
      // is reported as warming up instead.
      bool backwards = now.user < b.user || now.system < b.system || now.idle < b.idle || now.nice < b.nice;
      if (!backwards) {
        uint64_t du = now.user - b.user, ds = now.system - b.system, di = now.idle - b.idle,
                 dn = now.nice - b.nice;
        uint64_t sum = du + ds + di + dn;
        if (sum != 0) {
          // 150 idle ticks out of 200 since the last sample give 75 percent.
          s.cpu = {CpuReading::Kind::IdlePercent, static_cast<double>(di) * 100.0 / static_cast<double>(sum)};
          usable = true;
        }
      }
    }
    if (!usable) s.cpu = {CpuReading::Kind::WarmingUp, 0};
    // Stored even when this sample gave no percentage, so that the next one measures from here.
    baseline.valid = true;
    baseline.ticks = now;
  } else if (auto load = machine.load_average(); load && std::isfinite(*load)) {
    s.cpu = {CpuReading::Kind::LoadAverage, *load < 0 ? 0.0 : *load};
  } else {
    s.cpu = {CpuReading::Kind::Unavailable, 0};
  }
  // Memory pressure.
  if (auto text = sysctl_value("kern.memorystatus_vm_pressure_level", machine)) {
    // A value above 255 does not fit the byte and leaves the level unknown.
    if (auto v = parse_unsigned_text(*text); v && *v <= 255) {
      s.pressure_known = true;
      s.pressure_level = static_cast<uint8_t>(*v);
    }
  }
  // Swap.
  if (auto text = sysctl_value("vm.swapusage", machine)) {
    if (auto used = parse_swap_used(*text)) {
      s.swap_known = true;
      s.swap_used = *used;
    }
  }
  // Thermal.
  int t = machine.thermal_state();
  s.thermal = (t >= 0 && t <= 3) ? static_cast<uint8_t>(t) : 4;
  return s;
}

std::string thermal_state_name(uint8_t thermal) {
  switch (thermal) {
    case 0: return "Nominal";
    case 1: return "Fair";
    case 2: return "Serious";
    case 3: return "Critical";
    default: return "Unavailable";
  }
}

}  // namespace vl
