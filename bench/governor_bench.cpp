// The governor's only recurring cost: one machine sample per tick (/proc/stat, /proc/meminfo,
// /proc/pressure/memory and the thermal zones), in µs. The decision tick itself is reported
// beside it for comparison.
#include <benchmark/benchmark.h>

#include "batch/governor.h"
#include "core/pressure.h"

namespace {

void BM_SampleSystemPressure(benchmark::State& state) {
  vl::CpuBaseline baseline;
  for (auto _ : state) benchmark::DoNotOptimize(vl::sample_system_pressure(baseline));
}
BENCHMARK(BM_SampleSystemPressure)->Name("Governor/sample_system_pressure")->Unit(benchmark::kMicrosecond);

void BM_GovernorTick(benchmark::State& state) {
  vl::GovernorState governor = vl::start_governor(8);
  vl::GovernorTick tick;
  tick.sample.swap_known = true;
  tick.sample.pressure_known = true;
  tick.sample.pressure_level = 1;
  tick.sample.cpu = {vl::CpuReading::Kind::IdlePercent, 40};
  tick.sample.thermal = 0;
  tick.local_time = "10:00";
  for (auto _ : state) {
    tick.now += 3;
    tick.monotonic_ms += 3000;
    benchmark::DoNotOptimize(vl::govern_engine_count(governor, tick));
  }
}
BENCHMARK(BM_GovernorTick)->Name("Governor/tick")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
