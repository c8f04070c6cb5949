// One panel media operation per process, for timing from outside with farm-bench:
//   bench_panel_media tempo-decode <song>          decode as the tempo route does (staged vl-analysis)
//   bench_panel_media tempo-detect <samples.f32>   detection alone on samples decoded beforehand
//   bench_panel_media fingerprint sampled|full <file>   through the portability worker
//   bench_panel_media publish rename|copy <count> <MiB> <staging root>   one job's publication
// Prints one line with the figure of the run (bpm, digest or placed files).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "core/runtime_state.h"
#include "bench_support.h"
#include "jobfiles/worker_client.h"
#include "panel/media.h"
#include "panel/ramp_jobs.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Calls the system random device once per byte and keeps the low eight bits. It has no false
// result: a failing std::random_device throws instead.
class SystemEntropy final : public vl::platform::Entropy {
 public:
  bool fill(unsigned char* buf, size_t len) override {
    std::random_device device;
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(device());
    return true;
  }
};

// Returns 2, which tells a wrong command line apart from a failed operation, which returns 1.
int usage() {
  std::fprintf(stderr, "usage: bench_panel_media tempo-decode SONG | tempo-detect SAMPLES | fingerprint sampled|full FILE"
                       " | publish rename|copy COUNT MIB STAGING_ROOT\n");
  return 2;
}

// Stages count files of mib MiB for one job and times only their publication. The target lies
// beside the staging folder, or in the system temp folder when across is set. A rename cannot
// cross file systems, so the copy case needs a staging_root on a different one from the temp
// folder.
int publish(bool across, int count, int mib, const std::string& staging_root) {
  SystemEntropy entropy;
  auto state = vl::create_runtime_state(entropy);
  const std::string root = staging_root + "/bench-publish-" + std::to_string(::getpid());
  const std::string out = fs::temp_directory_path().string() + "/bench-publish-out-" + std::to_string(::getpid());
  const std::string staging = root + "/E/.panel-ramp-staging/job";
  fs::create_directories(staging);
  vl::PanelRampJob job;
  job.id = "job";
  job.staging_dir = staging;
  job.publish_dir = across ? out : root + "/published";
  job.job_log = root + "/E/data/panel-ramp-jobs.jsonl";
  {
    auto guard = state->panel_state.ramp_jobs.lock();
    // The list holds a copy of job. Later calls find it by its id, and the outputs are read from
    // that entry, not from the local variable.
    state->panel_state.ramp_jobs.value.push_back(job);
  }
  // The shift by 20 turns MiB into bytes: 3 becomes 3,145,728.
  const std::string block(static_cast<size_t>(mib) << 20, 'r');
  for (int i = 0; i < count; ++i) {
    std::string path = staging + "/ramp" + std::to_string(i) + ".mov";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is accepted on the next line.
    std::ofstream(path, std::ios::binary) << block;
    vl::accept_staged_ramp_output(*state, "job", path);
  }
  const auto start = std::chrono::steady_clock::now();
  vl::publish_panel_ramp(*state, "job", true, std::nullopt);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t placed = 0;
  {
    auto guard = state->panel_state.ramp_jobs.lock();
    // Looked up again under the lock, after the publication has been timed.
    placed = vl::find_panel_ramp_job(*state, "job")->outputs.size();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(out, ec);
  std::printf("placed %zu in %.4f s (%.4f s a file)\n", placed, seconds, seconds / count);
  // Fewer placed files than staged ones make the run fail, so a timing of partial work is not
  // taken for a good one.
  return placed == static_cast<size_t>(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::string stage = vlbench::stage_dir();
  if (mode == "tempo-decode") {
    auto samples = vl::decode_song_samples(stage + "/vl-analysis", argv[2],
                                           std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!samples) return 1;
    std::printf("samples %zu\n", samples->size());
    return 0;
  }
  if (mode == "tempo-detect") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    // Four bytes per float, and the division drops an incomplete tail: 10 bytes give 2 samples.
    // The bytes are copied as they are, so the file must be in this machine's byte order.
    std::vector<float> samples(text.size() / 4);
    std::memcpy(samples.data(), text.data(), samples.size() * 4);
    auto bpm = vl::detect_song_tempo(samples, std::nullopt);
    if (!bpm) return 1;
    std::printf("bpm %.2f\n", *bpm);
    return 0;
  }
  if (mode == "fingerprint" && argc >= 4) {
    // This process is the benchmark and not velloran, so the staged program's path is set before
    // the worker is asked for.
    vl::set_self_executable_path(stage + "/velloran");
    // Any word other than "full" selects the sampled kind.
    auto kind = std::string(argv[2]) == "full" ? vl::FingerprintKind::full : vl::FingerprintKind::sampled;
    auto digest = vl::fingerprint_via_worker(argv[3], kind, std::chrono::seconds(120));
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().c_str());
      return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  if (mode == "publish" && argc >= 6) {
    // Likewise, any word other than "copy" runs the rename case.
    return publish(std::string(argv[2]) == "copy", std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  return usage();
}
