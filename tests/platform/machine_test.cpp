/*
 * Checks how Linux's own text for processor time, swap and memory pressure is turned into
 * readings, and then asks the running machine. The parser tests use fixed samples, so their
 * results can be worked out by hand. The last test depends on the host and so checks only presence
 * and ranges. Text without the needed fields gives no value instead of a zero.
 */
#include <gtest/gtest.h>

#include "core/pressure.h"
#include "platform/machine.h"

namespace vl {
namespace {

// Interrupt and stolen time count as system: 2313 + 11 + 309 + 2 = 2635. Waiting for I/O counts as
// idle: 271263 + 295 = 271558.
TEST(LinuxReadings, ProcStatTicks) {
  auto t = cpu_ticks_from_proc_stat("cpu  4861 7 2313 271263 295 11 309 2 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->user, 4861u);
  EXPECT_EQ(t->nice, 7u);
  EXPECT_EQ(t->system, 2313u + 11u + 309u + 2u);
  EXPECT_EQ(t->idle, 271263u + 295u);
  EXPECT_FALSE(cpu_ticks_from_proc_stat("intr 1 2 3\n").has_value());
  EXPECT_FALSE(cpu_ticks_from_proc_stat("cpu 1 2\n").has_value());
}

// 2097152 kB / 1024 = 2048.00M, and used is total minus free. No swap gives zeros; missing lines
// give no value.
TEST(LinuxReadings, SwapUsageTextParsesBack) {
  std::string meminfo = "MemTotal: 100 kB\nSwapCached: 0 kB\nSwapTotal:  2097152 kB\nSwapFree:   1048576 kB\n";
  auto text = swapusage_from_meminfo(meminfo);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "total = 2048.00M  used = 1024.00M  free = 1024.00M");
  EXPECT_EQ(parse_swap_used(*text), 1073741824u);
  EXPECT_EQ(swapusage_from_meminfo("SwapTotal: 0 kB\nSwapFree: 0 kB\n"), "total = 0.00M  used = 0.00M  free = 0.00M");
  EXPECT_FALSE(swapusage_from_meminfo("MemTotal: 1 kB\n").has_value());
}

// The rows for "2" and "4" differ only in their avg10 figures, so those must decide the level.
TEST(LinuxReadings, PressureLevelFromPsi) {
  struct Case {
    std::string psi;
    std::optional<std::string> level;
  } cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", "1"},
      {"some avg10=12.50 avg60=1.00 avg300=0.00 total=9\nfull avg10=3.00 avg60=0.00 avg300=0.00 total=1\n", "2"},
      {"some avg10=40.00 avg60=1.00 avg300=0.00 total=9\nfull avg10=15.00 avg60=0.00 avg300=0.00 total=1\n", "4"},
      {"garbage\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pressure_level_from_psi(c.psi), c.level) << c.psi;
}

TEST(LinuxReadings, ThisMachineAnswersRealValues) {
  MachineReadings& m = system_machine();
  auto cores = m.sysctl_value("hw.physicalcpu");
  ASSERT_TRUE(cores.has_value());
  EXPECT_GE(std::stoi(*cores), 1);
  EXPECT_TRUE(m.cpu_ticks().has_value());
  EXPECT_TRUE(m.sysctl_value("vm.swapusage").has_value());
  EXPECT_FALSE(m.sysctl_value("kern.no_such_key").has_value());
  EXPECT_GE(m.online_cpus(), 1);
  int thermal = m.thermal_state();
  EXPECT_TRUE(thermal >= 0 && thermal <= 4);
}

}  // namespace
}  // namespace vl
