/*
 * Feeds hand-set machine readings to the core count, the pressure sampler, the swap parser and the
 * probe line's formatter, then runs the real executable once. The sampler compares each set of CPU
 * ticks with the one kept in the caller's CpuBaseline, so samples that share a baseline depend on
 * their order. A test scripts such a series by filling the fake machine's tick queue beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "batch/machine_probe.h"
#include "core/pressure.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// A machine whose readings the test sets.
class FakeMachine : public MachineReadings {
 public:
  std::map<std::string, std::string> keys;
  std::deque<std::optional<CpuTicks>> ticks;
  std::optional<double> load;
  int thermal = 0;
  long online = 6;

  std::optional<std::string> sysctl_value(const std::string& key) override {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  // Each call uses up one entry, so the queue's order is the order of the samples. An empty queue
  // reads as unreadable counters, which sends the sampler to the load average.
  std::optional<CpuTicks> cpu_ticks() override {
    if (ticks.empty()) return std::nullopt;
    auto t = ticks.front();
    ticks.pop_front();
    return t;
  }
  std::optional<double> load_average() override { return load; }
  int thermal_state() override { return thermal; }
  long online_cpus() override { return online; }
};

TEST(CoreCount, PhysicalCoresOrOnlineProcessors) {
  // Text that is no positive number falls back to the online count: "+10" gives 10 and a trailing
  // newline is accepted, but "-2" and a bare "+" give 6. With no answer and nothing online the
  // count is still 1.
  struct Case {
    std::optional<std::string> answer;
    long online;
    unsigned want;
  } cases[] = {
      {"+10", 6, 10}, {"4\n", 6, 4}, {"", 6, 6}, {"four", 6, 6}, {"-2", 6, 6}, {"+", 6, 6},
      {std::nullopt, 6, 6}, {std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    if (c.answer) m.keys["hw.physicalcpu"] = *c.answer;
    m.online = c.online;
    EXPECT_EQ(physical_cpu_count(m), c.want) << c.answer.value_or("<none>");
  }
  FakeMachine unknown;
  EXPECT_FALSE(sysctl_value("kern.unknown", unknown).has_value());
}

TEST(CoreCount, DefaultCeiling) {
  // The expected values are half the cores rounded down, held between 1 and 8: 3 gives 1, 16 gives
  // 8, and 40 stays at 8.
  struct Case {
    unsigned cores, ceiling;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 4}, {16, 8}, {40, 8}};
  for (const auto& c : cases) EXPECT_EQ(default_engine_ceiling(c.cores), c.ceiling) << c.cores;
}

TEST(PressureSampler, CpuIdleWarmingUpLoadAndUnavailable) {
  FakeMachine m;
  // From the first reading to the second the counters grow by 30, 10, 50 and 10, so 50 idle ticks
  // of 100 make 50 percent. In the last reading the first counter falls by 10 while the sum still
  // grows by 40, so checking the sum alone would miss the step back.
  m.ticks = {CpuTicks{100, 50, 800, 50}, CpuTicks{130, 60, 850, 60}, CpuTicks{130, 60, 850, 60},
             CpuTicks{120, 60, 900, 60}};
  CpuBaseline base;
  EXPECT_EQ(sample_system_pressure(base, m).cpu.kind, CpuReading::Kind::WarmingUp);  // first call
  auto s = sample_system_pressure(base, m);
  ASSERT_EQ(s.cpu.kind, CpuReading::Kind::IdlePercent);
  EXPECT_DOUBLE_EQ(s.cpu.value, 50.0 * 100.0 / 100.0);
  EXPECT_EQ(sample_system_pressure(base, m).cpu.kind, CpuReading::Kind::WarmingUp);  // no ticks passed
  EXPECT_EQ(sample_system_pressure(base, m).cpu.kind, CpuReading::Kind::WarmingUp);  // went backwards
  EXPECT_EQ(base.ticks.user, 120u);  // the new counters became the baseline

  m.load = -0.5;  // tick counters unreadable from here on
  auto l = sample_system_pressure(base, m);
  EXPECT_EQ(l.cpu.kind, CpuReading::Kind::LoadAverage);
  EXPECT_EQ(l.cpu.value, 0.0);
  EXPECT_EQ(base.ticks.user, 120u);  // baseline kept
  // NaN is no usable load, unlike the negative one above, which is raised to 0.
  m.load = std::nan("");
  EXPECT_EQ(sample_system_pressure(base, m).cpu.kind, CpuReading::Kind::Unavailable);
}

TEST(PressureSampler, PressureSwapAndThermal) {
  FakeMachine m;
  m.keys["kern.memorystatus_vm_pressure_level"] = "+4";
  m.keys["vm.swapusage"] = "total = 2048.00M  used = 1.5G  free = 1024.00M  (encrypted)";
  m.thermal = 7;
  CpuBaseline base;
  auto s = sample_system_pressure(base, m);
  EXPECT_TRUE(s.pressure_known);
  EXPECT_EQ(s.pressure_level, 4);
  EXPECT_TRUE(s.swap_known);
  EXPECT_EQ(s.swap_used, 1610612736u);
  EXPECT_EQ(s.thermal, 4);
  EXPECT_EQ(thermal_state_name(s.thermal), "Unavailable");

  // The level is known up to 255; 256, a lone sign, a negative number and empty text leave it
  // unknown.
  struct PressureCase {
    std::string text;
    bool known;
  } levels[] = {{"1", true}, {"255", true}, {"256", false}, {"+", false}, {"-1", false}, {"", false}};
  for (const auto& c : levels) {
    m.keys["kern.memorystatus_vm_pressure_level"] = c.text;
    EXPECT_EQ(sample_system_pressure(base, m).pressure_known, c.known) << c.text;
  }
}

TEST(PressureSampler, SwapUsageUnits) {
  // Units are powers of 1024, and a lower-case letter counts too: 512K is 512 * 1024 and 2t is 2 *
  // 1024^4.
  struct Case {
    std::string text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"total = 0.00M  used = 0.00M  free = 0.00M", 0},
      {"used = 512K", 524288},
      {"used = 2t", 2199023255552},
      {"used = 10X", 10},          // any other unit character counts once
      {"used = 1024.00", std::nullopt},  // no unit after the number
      {"used = M", std::nullopt},
      {"used = 1.2.3M", std::nullopt},
      {"total = 1M", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_swap_used(c.text), c.bytes) << c.text;
}

TEST(MachineProbeLine, Fields) {
  PressureSample s;
  // 87.25 is exact in binary, so rounding to one decimal is a tie that goes to the even digit,
  // 87.2.
  s.cpu = {CpuReading::Kind::IdlePercent, 87.25};
  s.pressure_known = true;
  s.pressure_level = 1;
  s.swap_known = true;
  s.swap_used = 1572864;
  s.thermal = 0;
  EXPECT_EQ(machine_probe_line(3, s, 8, 4),
            "t= 3s idle=87.2% pressure=1 swap=1.5MB thermal=Nominal physical_cores=8 default_ceiling=4");
  PressureSample u;
  u.cpu = {CpuReading::Kind::LoadAverage, 1.234};
  EXPECT_EQ(machine_probe_line(12, u, 1, 1),
            "t=12s load=1.23 pressure=n/a swap=n/a thermal=Unavailable physical_cores=1 default_ceiling=1");
  u.cpu.kind = CpuReading::Kind::WarmingUp;
  EXPECT_NE(machine_probe_line(6, u, 1, 1).find(" cpu=warming-up "), std::string::npos);
  u.cpu.kind = CpuReading::Kind::Unavailable;
  EXPECT_NE(machine_probe_line(6, u, 1, 1).find(" cpu=unavailable "), std::string::npos);
}

// A real 15-second run of the staged executable.
TEST(MachineProbe, FiveLinesThreeSecondsApart) {
  auto r = vltest::run_velloran({"--probe-machine", "--ignored", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = vltest::split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const char* ts[] = {"t= 3s ", "t= 6s ", "t= 9s ", "t=12s ", "t=15s "};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].rfind(ts[i], 0), 0u) << lines[i];
    // Real readings here: CPU ticks give an idle figure and /proc/meminfo a swap figure.
    EXPECT_NE(lines[i].find(" idle="), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("swap=n/a"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(" physical_cores="), std::string::npos);
  }
}

}  // namespace
}  // namespace vl
