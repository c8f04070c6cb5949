#pragma once
// Machine readings behind a small interface: the sysctl-style texts the batch runner parses,
// CPU tick counters, the load average and the thermal state. Tests swap in their own.
#include <cstdint>
#include <optional>
#include <string>

namespace vl {

struct CpuTicks {
  uint32_t user = 0;
  uint32_t system = 0;
  uint32_t idle = 0;
  uint32_t nice = 0;
};

class MachineReadings {
 public:
  virtual ~MachineReadings() = default;
  // The text a sysctl key answers, trimmed; none when the key is unknown or unreadable.
  // Keys: "hw.physicalcpu", "kern.memorystatus_vm_pressure_level", "vm.swapusage",
  // "hw.memsize", "hw.model", "machdep.cpu.brand_string".
  virtual std::optional<std::string> sysctl_value(const std::string& key) = 0;
  // Cumulative CPU ticks of all processors; none when unreadable.
  virtual std::optional<CpuTicks> cpu_ticks() = 0;
  // The one-minute load average; none when unavailable.
  virtual std::optional<double> load_average() = 0;
  // Thermal state: 0 nominal, 1 fair, 2 serious, 3 critical; other values mean unknown.
  virtual int thermal_state() = 0;
  // Online logical processors; 0 when unknown.
  virtual long online_cpus() = 0;
};

// The readings of this machine (/proc and /sys).
MachineReadings& system_machine();

// Linux text sources, exposed for tests of the translation.
// "/proc/stat" first line → ticks (user, system + irq + softirq + steal, idle + iowait, nice).
std::optional<CpuTicks> cpu_ticks_from_proc_stat(const std::string& text);
// "/proc/meminfo" → "total = {}M  used = {}M  free = {}M" in MiB with two decimals.
std::optional<std::string> swapusage_from_meminfo(const std::string& text);
// "/proc/meminfo" MemTotal → the byte count as decimal text ("hw.memsize").
std::optional<std::string> memsize_from_meminfo(const std::string& text);
// "/proc/cpuinfo" first "model name" → the processor's name ("machdep.cpu.brand_string").
std::optional<std::string> cpu_brand_from_cpuinfo(const std::string& text);
// "/proc/pressure/memory" → "1" normal, "2" warning, "4" critical.
std::optional<std::string> pressure_level_from_psi(const std::string& text);

}  // namespace vl
