/*
 * Prints machine readings at seconds 3, 6, 9, 12 and 15 and ends with status 1 as soon as a sleep
 * or a write fails. Formatting is kept apart from the timed loop, so a line can be built from any
 * given sample.
 */
#include "batch/machine_probe.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "base/files.h"

namespace vl {

namespace {

// Sleeps the whole time; a signal only interrupts, the rest is slept after it.
bool sleep_seconds(time_t seconds) {
  timespec req{seconds, 0};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return false;
    // Goes on with the remainder that nanosleep reported; starting again with the full time would
    // lengthen the pause at each signal.
    req = rem;
  }
  return true;
}

bool write_stdout(const std::string& text) {
  // Writes straight to descriptor 1, past the stdio buffer, so each line leaves at once.
  return write_all_fd(1, text);
}

}  // namespace

std::string machine_probe_line(int t, const PressureSample& s, unsigned cores, unsigned ceiling) {
  std::string cpu;
  switch (s.cpu.kind) {
    case CpuReading::Kind::IdlePercent: cpu = fmt::format("idle={:.1f}%", s.cpu.value); break;
    case CpuReading::Kind::LoadAverage: cpu = fmt::format("load={:.2f}", s.cpu.value); break;
    case CpuReading::Kind::WarmingUp: cpu = "cpu=warming-up"; break;
    case CpuReading::Kind::Unavailable: cpu = "cpu=unavailable"; break;
  }
  std::string pressure = s.pressure_known ? std::to_string(s.pressure_level) : "n/a";
  std::string swap =
      s.swap_known ? fmt::format("{:.1f}MB", static_cast<double>(s.swap_used) / 1048576.0) : "n/a";
  return fmt::format("t={:>2}s {} pressure={} swap={} thermal={} physical_cores={} default_ceiling={}", t,
                     cpu, pressure, swap, thermal_state_name(s.thermal), cores, ceiling);
}

int run_machine_probe() {
  // A closed output ends the probe with status 1 rather than by the signal.
  std::signal(SIGPIPE, SIG_IGN);
  unsigned cores = physical_cpu_count();
  unsigned ceiling = default_engine_ceiling(cores);
  // The first sample is discarded and serves only the baseline, giving the line for second 3 an
  // earlier reading behind it.
  CpuBaseline baseline;
  (void)sample_system_pressure(baseline);
  for (int t = 3; t <= 15; t += 3) {
    if (!sleep_seconds(3)) return 1;
    PressureSample s = sample_system_pressure(baseline);
    if (!write_stdout(machine_probe_line(t, s, cores, ceiling) + "\n")) return 1;
  }
  return 0;
}

}  // namespace vl
