// The job-file layer against plain POSIX work on the same files. Compare:
//   Rewrite/journalled/N  with  Rewrite/plain/N   (write + fsync + rename)
//   Append/job_line       with  Append/plain      (O_APPEND write + fsync)
//   WorkerRead/1KB        (ms per call: the process start is the cost)
//   Lock/acquire_release  (µs, uncontended)
// Rewrite/journalled/10MB also reports peak_rss_growth_MB: how far the process's peak resident
// size rose over the whole run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "jobfiles/append.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/worker_client.h"
#include "platform/self_path.h"
#include "base/privtmp.h"
#include "base/files.h"

namespace {

// The folder is made on the first call and kept for the life of the process, so the journalled
// rewrite, the job-line append and the lock benchmark all work on the same "/job" beneath it.
const std::string& work_dir() {
  static std::string dir = vlbench::job_scratch_dir("jobfiles");
  return dir;
}

long peak_rss_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes. It is a high-water mark that never falls, so the
  // difference of two calls shows only growth past the earlier peak.
  return usage.ru_maxrss;
}

// Stamps the version over the start of the filler, so successive rewrites carry different bytes at
// the same length: content(100000, 7) is "7\n" followed by 99,998 x's. The length holds only while
// size is at least as long as the stamp.
std::string content(size_t size, int64_t version) {
  std::string bytes(size, 'x');
  std::string stamp = std::to_string(version) + "\n";
  bytes.replace(0, stamp.size(), stamp);
  return bytes;
}

void BM_RewriteJournalled(benchmark::State& state) {
  const std::string job = work_dir() + "/job";
  const std::string target = job + "/data/session.json";
  size_t size = static_cast<size_t>(state.range(0));
  // Read before the first buffer is built, so the 10 MB buffers made in the loop count towards the
  // growth as well as the write itself.
  long before = peak_rss_kb();
  int64_t version = 0;
  for (auto _ : state) {
    // Building the buffer is kept off the clock, leaving only the write to be timed.
    state.PauseTiming();
    std::string bytes = content(size, version++);
    state.ResumeTiming();
    if (!vl::write_job_file(job, target, bytes).ok()) state.SkipWithError("write_job_file failed");
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
}

void BM_RewritePlain(benchmark::State& state) {
  const std::string target = work_dir() + "/plain.json";
  size_t size = static_cast<size_t>(state.range(0));
  int64_t version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string bytes = content(size, version++);
    state.ResumeTiming();
    // The temporary sits beside the target because rename cannot cross file systems. Syncing it
    // before the rename means the final name is not switched to data that is still unflushed.
    std::string temp = target + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    vl::write_all_fd(fd, bytes);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}

// Nothing truncates the log between passes, so each append meets a file one line longer than the
// last.
void BM_AppendJobLine(benchmark::State& state) {
  const std::string job = work_dir() + "/job";
  for (auto _ : state) {
    if (!vl::append_job_line(job, job + "/data/engines.log", "engine 1 started\n").ok()) state.SkipWithError("append");
  }
}

void BM_AppendPlain(benchmark::State& state) {
  const std::string path = work_dir() + "/plain.log";
  for (auto _ : state) {
    // Opening and closing on every pass is part of the measured cost; O_APPEND places each write
    // at the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    vl::write_all_fd(fd, "engine 1 started\n");
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_WorkerRead(benchmark::State& state) {
  const std::string path = work_dir() + "/small.json";
  // The 1,024-byte file is written once before the loop, so its creation is not timed.
  vl::write_all_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), std::string(1024, 'r'));
  for (auto _ : state) {
    if (!vl::read_job_file_via_worker(path).ok()) state.SkipWithError("worker read failed");
  }
}

void BM_LockAcquireRelease(benchmark::State& state) {
  const std::string job = work_dir() + "/job";
  for (auto _ : state) {
    // The guard lives for one pass only, so its destruction is timed too and comes before the next
    // pass asks for the same job's lock.
    auto guard = vl::acquire_portable_lock(job, "00000000-0000-4000-8000-000000000000");
    if (!guard.ok()) state.SkipWithError("lock failed");
  }
}

}  // namespace

// Arguments are sizes in bytes. Wall time is used because waiting on fsync costs almost no CPU
// time.
BENCHMARK(BM_RewriteJournalled)->Name("Rewrite/journalled")->Arg(100 * 1000)->Arg(10 * 1000 * 1000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RewritePlain)->Name("Rewrite/plain")->Arg(100 * 1000)->Arg(10 * 1000 * 1000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppendJobLine)->Name("Append/job_line")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AppendPlain)->Name("Append/plain")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WorkerRead)->Name("WorkerRead/1KB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LockAcquireRelease)->Name("Lock/acquire_release")->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
