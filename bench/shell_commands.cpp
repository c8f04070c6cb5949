// The shell's commands on large inputs: working-list membership of 10,000 dropped paths against a
// working list of 10,000 sources, and the inspection of an output folder whose saved session is
// just under the 16 MiB summary cap.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "app/inspect_output.h"
#include "app/worklist_commands.h"

namespace {

// A private scratch folder, removed by the operating system's temporary cleaning only.
std::string scratch(const char* label) {
  std::string base = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vl-bench-" + label + "-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  return buf.data();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

void BM_WorkingListMembership(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string dir = scratch("membership");
  vl::App app;
  app.state = std::make_shared<vl::RuntimeState>();
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    std::string path = dir + "/clip-" + std::to_string(i) + ".mov";
    write_file(path, "");
    // Half of the asked paths are in the working list, the other half are not.
    if (i % 2 == 0) app.state->working_list.value.insert(path);
    files.push_back(path);
  }
  vl::CallArgs args(nlohmann::json{{"files", files}});
  for (auto _ : state) benchmark::DoNotOptimize(vl::working_list_membership(app, args));
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["us_per_path"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                         benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_WorkingListMembership)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_InspectOutputSession(benchmark::State& state) {
  std::string out = scratch("inspect");
  ::mkdir((out + "/data").c_str(), 0755);
  nlohmann::json rows = nlohmann::json::array();
  // The largest session of whole hundreds of rows that stays within the cap.
  const size_t cap = 16u * 1024 * 1024;
  std::string text;
  for (int i = 0;; ++i) {
    // Rows the size of real ones: clips of ten moments each, with a note.
    rows.push_back({{"file", "/Volumes/CARD/DCIM/100CLIP/C" + std::to_string(i / 10) + ".MP4"},
                    {"clip", "C" + std::to_string(i / 10) + ".MP4"},
                    {"moment", std::string(1, static_cast<char>('A' + i % 10))},
                    {"inS", i * 0.5},
                    {"outS", i * 0.5 + 3.25},
                    {"flag", "ok"},
                    {"note", std::string(300, 'n')}});
    if (i % 100 != 99) continue;
    std::string next = nlohmann::json{{"savedAt", "2025-03-07T14:05:00Z"}, {"rows", rows}}.dump();
    if (next.size() > cap) break;
    text = std::move(next);
  }
  write_file(out + "/data/session.json", text);
  state.counters["session_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  const std::vector<std::string> incoming = {"/Volumes/CARD/DCIM/100CLIP/C0001.MP4", "/Volumes/CARD/DCIM/101CLIP/C0002.MP4"};
  for (auto _ : state) {
    auto answer = vl::inspect_output_folder(out, incoming, 0);
    if (answer.is_null() || answer["momentCount"].is_null()) state.SkipWithError("the session was not summarised");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_InspectOutputSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
