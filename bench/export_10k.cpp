// The whole export of one job: plan, build and the transactional write of 1,000 or 10,000
// moments over 200 generated sources, Full Clips + Selects, timelines "both", with the media
// facts cache warm. Run: bench_export_10k <moments> <portable on|off>; it prints the time of each
// stage, the bytes written per moment and the process's peak RSS.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "jobfiles/journal.h"
#include "core/paths.h"
#include "timeline/builder.h"
#include "timeline/export_plan.h"
#include "timeline/media_facts.h"
#include "timeline/export_write.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Moments go round the 200 sources in turn, so each full pass adds one moment to every source.
// Moment 401, for example, is M2 of clip1.mov at 50 fps, from 22 s to 26 s, flagged "low".
std::vector<vl::MomentResult> job_moments(const std::string& job, size_t count) {
  const double rates[] = {25, 50, 24000.0 / 1001, 30000.0 / 1001};
  const char* flags[] = {"ok", "review", "low"};
  std::vector<vl::MomentResult> moments;
  moments.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t source = i % 200;
    vl::MomentResult m;
    m.relative_dir = "Day " + std::to_string(source % 7) + "/Cam";
    m.file = job + "/media/" + m.relative_dir + "/clip" + std::to_string(source) + ".mov";
    m.clip = "clip" + std::to_string(source) + ".mov";
    m.moment = "M" + std::to_string(i / 200);
    // 200 is not a multiple of 3, so the flag of a given source changes from pass to pass: clip1
    // gets "review", then "ok", then "low".
    m.flag = flags[i % 3];
    m.src_fps = rates[source % 4];
    m.src_duration = 600;
    // Whole-number arithmetic: starts step by 11 s per pass and wrap below 590, so the latest
    // possible end is 593 s, inside the 600 s source.
    m.in = static_cast<double>((i / 200) * 11 % 590);
    m.out = m.in + 4;
    m.score = 0.5;
    m.width = 1920;
    m.height = 1080;
    moments.push_back(m);
  }
  return moments;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const bool portable = argc > 2 && std::string(argv[2]) == "on";
  ::setenv("VL_PORTABLE_PATHS", portable ? "on" : "off", 1);
  const std::string job = vlbench::job_scratch_dir("export") + "/job";
  std::vector<vl::MomentResult> moments = job_moments(job, count);
  // 200 small distinct source files; the facts cache is warmed by one lookup of each.
  for (size_t s = 0; s < 200 && s < moments.size(); ++s) {
    // The first 200 moments name 200 different sources, so this loop writes each file once, before
    // any stage is timed.
    const std::string folder = moments[s].file.substr(0, moments[s].file.rfind('/'));
    (void)vl::make_folders(folder);
    std::FILE* f = std::fopen(moments[s].file.c_str(), "wb");
    if (!f) return 1;
    std::string bytes(65536, static_cast<char>('a' + s % 26));
    // The fill letter repeats after 26 files; the appended number keeps the contents distinct, as
    // with clip0 and clip26, which are both filled with "a".
    bytes += std::to_string(s);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    (void)vl::media_facts_provider(moments[s].file);
  }
  vl::BatchSettings settings = vl::default_batch_settings();
  settings.output_mode = "xml";
  settings.project_name = "Bench";
  settings.conform_fps = "25";
  settings.xml_layout = "fullClips";
  settings.xml_timelines = "both";

  auto start = Clock::now();
  vl::ExportPlan plan = vl::plan_exports(moments);
  const double plan_ms = ms_since(start);

  start = Clock::now();
  auto files = vl::export_full_clips_and_selects(job, plan.rows, settings, {});
  const double build_ms = ms_since(start);
  if (!files) {
    std::fprintf(stderr, "build failed: %s\n", files.error().c_str());
    return 1;
  }
  size_t bytes = 0;
  std::vector<vl::WriteRequest> requests;
  for (auto& [path, text] : *files) {
    // The size has to be added up before the next line moves the text away.
    bytes += text.size();
    requests.push_back({path, std::move(text)});
  }
  start = Clock::now();
  // Releases what is left of the build result before the write; the time this takes counts towards
  // write_ms.
  files->clear();
  auto written = vl::write_job_file_transactional(job, std::move(requests));
  const double write_ms = ms_since(start);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
    return 1;
  }
  // On Linux ru_maxrss is in KiB and is the peak of the whole process, so it includes the set-up
  // and all three stages.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Scales a time to 1,000 moments: with 10,000 the factor is 0.1, so 500 ms is printed as 50.
  const double per_k = 1000.0 / static_cast<double>(count);
  // bench/export_ratio.cpp finds plan_ms, build_ms, write_ms, bytes and peak_rss_kib in this line
  // by a space, the name and "=", so keep those names and the spaces between fields.
  std::printf("moments=%zu portable=%s files=%zu exported=%zu plan_ms=%.1f build_ms=%.1f write_ms=%.1f "
              "plan_ms_per_1k=%.1f build_ms_per_1k=%.1f write_ms_per_1k=%.1f bytes=%zu bytes_per_moment=%.0f "
              "peak_rss_kib=%ld\n",
              count, portable ? "on" : "off", requests.size(), plan.exported_count, plan_ms, build_ms, write_ms,
              plan_ms * per_k, build_ms * per_k, write_ms * per_k, bytes,
              static_cast<double>(bytes) / static_cast<double>(count), usage.ru_maxrss);
  return 0;
}
