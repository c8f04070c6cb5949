#pragma once
// Core count and the machine-pressure sampler of the engine-count governor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace vl {

struct CpuReading {
  enum class Kind { IdlePercent, LoadAverage, WarmingUp, Unavailable };
  Kind kind = Kind::Unavailable;
  double value = 0;  // idle percent or load average
};

struct PressureSample {
  bool swap_known = false;
  uint64_t swap_used = 0;
  CpuReading cpu;
  bool pressure_known = false;
  uint8_t pressure_level = 0;  // 1 normal, 2 warning, 4 critical
  uint8_t thermal = 4;         // 0 Nominal, 1 Fair, 2 Serious, 3 Critical, 4 Unavailable
};

// The CPU tick counters of the previous sample.
struct CpuBaseline {
  bool valid = false;
  CpuTicks ticks;
};

// Physical cores ("hw.physicalcpu"), else online processors, else 1.
unsigned physical_cpu_count(MachineReadings& machine = system_machine());
// The reading of one sysctl key.
std::optional<std::string> sysctl_value(const std::string& key, MachineReadings& machine = system_machine());

// One reading of the machine; the baseline is updated in place.
PressureSample sample_system_pressure(CpuBaseline& baseline, MachineReadings& machine = system_machine());

std::string thermal_state_name(uint8_t thermal);

// Unsigned decimal with one optional leading "+" (a lone sign is rejected).
std::optional<uint64_t> parse_unsigned_text(std::string_view text);
// Bytes of swap in use from a "vm.swapusage" text; none without a number and a unit character.
std::optional<uint64_t> parse_swap_used(std::string_view text);
// The default engine ceiling for a core count: cores / 2, within 1..8.
unsigned default_engine_ceiling(unsigned cores);

}  // namespace vl
