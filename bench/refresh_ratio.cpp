// The identity refresh of a freshly opened 200-clip job (1 MiB clips, no recorded hashes: every
// clip gets its sampled fingerprint, its media facts and its whole-file hash) against the same
// work done plainly: the fingerprints and hashes computed in this one process, and the same
// vl-probe runs 8 at a time. Prints the ratio and the machine's load.
//   build/bench_refresh_ratio
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime_state.h"
#include "bench_support.h"
#include "sessions/open_refresh.h"
#include "jobfiles/portability_worker.h"
#include "mediatools/sidecar.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClips = 200;

void write_clip(const std::string& path, int seed) {
  std::string bytes(1 << 20, static_cast<char>('a' + seed % 26));
  bytes.replace(0, std::to_string(seed).size(), std::to_string(seed));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)vl::write_all_fd(fd, bytes);
  ::close(fd);
}

}  // namespace

int main() {
  const std::string dir = vlbench::job_scratch_dir("refresh-ratio");
  const std::string probe = vlbench::stage_dir() + "/vl-probe";
  vl::set_probe_location_once(probe);
  // Two jobs of distinct clips, so that neither side finds the other's work in a cache.
  auto make_job = [&](const std::string& name, int seed) {
    vl::IdentityRefresh refresh;
    refresh.job_folder = dir + "/" + name;
    (void)vl::make_folders(refresh.job_folder + "/data");
    for (int i = 0; i < kClips; ++i) {
      std::string path = refresh.job_folder + "/clip" + std::to_string(i) + ".mov";
      write_clip(path, seed + i);
      refresh.sources.push_back(path);
      refresh.rows.emplace(path, nlohmann::json{{"file", path}});
    }
    refresh.state = std::make_shared<vl::RuntimeState>();
    refresh.state->output_folder.set(refresh.job_folder);
    return refresh;
  };
  vl::IdentityRefresh refresh = make_job("job", 0);
  vl::IdentityRefresh plain = make_job("plain", 1000);

  auto start = Clock::now();
  vl::refresh_identities_on_open(refresh);
  const double refresh_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  start = Clock::now();
  std::vector<std::vector<std::string>> probes;
  for (const auto& path : plain.sources) {
    if (!vl::portability_payload("sample", path).ok() || !vl::portability_payload("full", path).ok()) return 1;
    probes.push_back({"-v", "error", "-show_entries",
                      "stream=codec_type,codec_name,codec_tag_string,channels,sample_rate,r_frame_rate:stream_tags="
                      "timecode:format_tags=timecode",
                      "-of", "json", path});
  }
  vlbench::run_side_by_side(probe, probes, 8);
  const double plain_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::printf("identity refresh of a %d-clip job: %.1f ms; the same hashing in one process with the probes 8 at a "
              "time: %.1f ms; ratio %.2f (target <= 2) [%s]\n",
              kClips, refresh_ms, plain_ms, refresh_ms / plain_ms, vlbench::machine_line().c_str());
  return 0;
}
