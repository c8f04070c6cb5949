// Reading flat JSON objects of 1k, 10k and 100k members (the shape of a damaged cache file):
// the time per member must stay flat as the object grows. Compare the "per_member" counters.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

std::string flat_object(int64_t members) {
  std::string text = "{";
  for (int64_t i = 0; i < members; ++i) {
    if (i) text += ',';
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i % 997) + ".5";
  }
  return text + "}";
}

void BM_ParseFlatObject(benchmark::State& state) {
  const std::string text = flat_object(state.range(0));
  for (auto _ : state) {
    auto parsed = vl::parse_json(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // Seconds per member, averaged over the iterations.
  state.counters["per_member"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseFlatObject)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
