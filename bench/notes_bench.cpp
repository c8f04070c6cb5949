// Project caches and review notes. Compare:
//   DirectorySize/velloran   with  DirectorySize/nftw   (ns per entry over a 20,000-entry tree)
//   NoteFrame/velloran       with  NoteFrame/ffmpeg     (ms per grab: the command's grab against the
//                                                        same vl-render command spawned directly)
//   GroundTruth/anchors10k   (ms per record with a 10,000-line anchors file, the moment's anchor last)
//   NoteSave/page            (ms per why-note save as the page makes it: three grabs one after the
//                             other, at the in point, the out point less 0.04 s and the playhead,
//                             then record_note), against where a grab's time goes:
//   NoteFrame/programStart   (ms to start and end vl-render doing nothing: its loader and set-up)
//   NoteFrame/atKeyFrame     (ms per grab at the clip's first frame, a key frame: no decode before it)
//   NoteFrame/lateInGop      (ms per grab at the last frame of a one-second group of pictures: the
//                             24 frames before it are decoded first, as in camera footage)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/runtime_state.h"
#include "bench_support.h"
#include "jobfiles/identity.h"
#include "platform/platform.h"
#include "sessions/cache_entries.h"
#include "sessions/note_frames.h"
#include "sessions/notes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string& work_dir() {
  static std::string dir = vlbench::job_scratch_dir("notes");
  return dir;
}

using vlbench::NoEntropy;
using vlbench::StagedExe;

// 200 folders of 100 files of 64 bytes: 20,200 entries.
const std::string& size_tree() {
  static std::string root = [] {
    std::string dir = work_dir() + "/tree";
    std::string bytes(64, 'x');
    for (int d = 0; d < 200; ++d) {
      std::string sub = dir + "/d" + std::to_string(d);
      fs::create_directories(sub);
      for (int f = 0; f < 100; ++f) std::ofstream(sub + "/f" + std::to_string(f)) << bytes;
    }
    return dir;
  }();
  return root;
}
constexpr double kTreeEntries = 20200;

void BM_DirectorySize(benchmark::State& state) {
  const std::string& root = size_tree();
  uint64_t bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bytes = vl::directory_size(root));
  if (bytes != 200u * 100u * 64u) state.SkipWithError("wrong size");
  state.counters["ns_per_entry"] =
      benchmark::Counter(kTreeEntries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectorySize)->Name("DirectorySize/velloran")->Unit(benchmark::kMillisecond);

uint64_t nftw_total = 0;
int add_entry(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) nftw_total += static_cast<uint64_t>(st->st_size);
  return 0;
}

void BM_DirectorySizeNftw(benchmark::State& state) {
  const std::string& root = size_tree();
  for (auto _ : state) {
    nftw_total = 0;
    ::nftw(root.c_str(), add_entry, 64, FTW_PHYS);
    benchmark::DoNotOptimize(nftw_total);
  }
  state.counters["ns_per_entry"] =
      benchmark::Counter(kTreeEntries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectorySizeNftw)->Name("DirectorySize/nftw")->Unit(benchmark::kMillisecond);

// A loaded job with one 1080p source.
struct GrabWorld {
  StagedExe exe{vlbench::stage_dir() + "/velloran"};
  NoEntropy entropy;
  vl::App app;
  std::string job = work_dir() + "/job";
  std::string clip = work_dir() + "/source.mp4";
  GrabWorld() {
    app.platform.self_exe = &exe;
    app.platform.entropy = &entropy;
    app.state = vl::create_runtime_state(entropy);
    if (!fs::exists(clip)) vlbench::make_test_clip(vlbench::stage_dir() + "/vl-render", "testsrc2=s=1920x1080:r=25:d=10", clip);
    app.state->output_folder.set(job);
    app.state->working_list.set({clip});
    app.state->working_list_companion.set({job});
  }
};

void BM_NoteFrame(benchmark::State& state) {
  ::setenv("VL_PORTABLE_PATHS", "off", 1);
  GrabWorld world;
  int64_t ms = 0;
  for (auto _ : state) {
    // A new millisecond every time: never the stored frame.
    auto frame = vl::capture_note_frame(world.app, *world.app.state, world.job, world.clip, 1.0 + (++ms) / 1000.0,
                                        std::chrono::seconds(60));
    if (!frame) state.SkipWithError(frame.error().c_str());
  }
}
BENCHMARK(BM_NoteFrame)->Name("NoteFrame/velloran")->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_NoteFrameDirect(benchmark::State& state) {
  GrabWorld world;
  const std::string render = vlbench::stage_dir() + "/vl-render";
  const std::string out = work_dir() + "/direct.jpg";
  int64_t ms = 0;
  for (auto _ : state) {
    std::string at = std::to_string(1.0 + (++ms) / 1000.0);
    std::vector<std::string> args = {render, "-hide_banner", "-loglevel", "error", "-y", "-ss", at, "-i", world.clip,
                                     "-frames:v", "1", "-vf", "scale=1280:-2", "-q:v", "3", "-update", "1", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, render.c_str(), nullptr, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_NoteFrameDirect)->Name("NoteFrame/ffmpeg")->Unit(benchmark::kMillisecond)->Iterations(30);

// vl-render run with `args` (after the program name); false when it could not start or failed.
bool run_render(const std::vector<std::string>& args) {
  const std::string render = vlbench::stage_dir() + "/vl-render";
  std::vector<std::string> all = {render};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, render.c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RenderProgramStart(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_render({"-hide_banner", "-loglevel", "error", "-version"})) state.SkipWithError("vl-render -version failed");
  }
}
BENCHMARK(BM_RenderProgramStart)->Name("NoteFrame/programStart")->Unit(benchmark::kMillisecond)->Iterations(30);

// One grab at `seconds` (a new output each time) straight through vl-render.
void grab_at(benchmark::State& state, double base) {
  GrabWorld world;
  const std::string out = work_dir() + "/direct.jpg";
  int64_t ms = 0;
  for (auto _ : state) {
    std::string at = std::to_string(base + (++ms) / 10000.0);
    if (!run_render({"-hide_banner", "-loglevel", "error", "-y", "-ss", at, "-i", world.clip, "-frames:v", "1", "-vf",
                     "scale=1280:-2", "-q:v", "3", "-update", "1", out})) {
      state.SkipWithError("grab failed");
    }
  }
}
void BM_GrabAtKeyFrame(benchmark::State& state) { grab_at(state, 0.0); }
BENCHMARK(BM_GrabAtKeyFrame)->Name("NoteFrame/atKeyFrame")->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_GrabLateInGop(benchmark::State& state) { grab_at(state, 8.96); }
BENCHMARK(BM_GrabLateInGop)->Name("NoteFrame/lateInGop")->Unit(benchmark::kMillisecond)->Iterations(20);

// The page's save: three grabs one after the other, then the note.
void BM_NoteSave(benchmark::State& state) {
  ::setenv("VL_PORTABLE_PATHS", "off", 1);
  GrabWorld world;
  int64_t ms = 0;
  for (auto _ : state) {
    const double shift = (++ms) / 1000.0;
    nlohmann::json entry = {{"file", world.clip}, {"moment", "A"}, {"note", "horizon tilts"}};
    for (double at : {2.0 + shift, 8.96 + shift, 5.0 + shift}) {
      auto frame = vl::capture_note_frame(world.app, *world.app.state, world.job, world.clip, at, std::chrono::seconds(60));
      if (!frame) state.SkipWithError(frame.error().c_str());
    }
    auto noted = vl::record_note(*world.app.state, world.job, entry);
    if (!noted) state.SkipWithError(noted.error().c_str());
  }
}
BENCHMARK(BM_NoteSave)->Name("NoteSave/page")->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GroundTruth(benchmark::State& state) {
  ::setenv("VL_PORTABLE_PATHS", "off", 1);
  GrabWorld world;
  const std::string mid = vl::fingerprint_cache_lookup(world.clip).value_or("nomid");
  fs::create_directories(world.job + "/data");
  {
    std::ofstream anchors(world.job + "/data/engine-anchors.jsonl", std::ios::trunc);
    for (int i = 0; i < 9999; ++i) {
      anchors << R"({"file":")" << world.clip << R"(","in":1.5,"key":")" << mid << "|M" << i << R"(","mid":")" << mid
              << R"(","moment":"M)" << i << R"(","out":4.0})" << '\n';
    }
    anchors << R"({"file":")" << world.clip << R"(","in":1.5,"key":")" << mid << R"(|Z","mid":")" << mid
            << R"(","moment":"Z","out":4.0})" << '\n';
  }
  nlohmann::json entry = {{"file", world.clip}, {"moment", "Z"}, {"engineIn", 1.5}, {"engineOut", 4.0},
                          {"userIn", 1.6}, {"userOut", 3.9}, {"state", "corrected"}};
  for (auto _ : state) {
    auto done = vl::record_ground_truth(*world.app.state, world.job, entry);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_GroundTruth)->Name("GroundTruth/anchors10k")->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
