// Start latency of a batch: the time from `start_batch` to its reply for one dropped folder of
// N one-second 320x180 clips (default 1,000), through the staged executable and the test
// driver. The start classifies every file (one probe process each, a few at a time) before it
// answers, so the figure is mostly the probes' process starts.
//
// The start is compared with a plain parallel runner, `xargs -P 8`, running the start's own
// probe commands: the argument lists every vl-probe got before the reply, read in a first,
// unmeasured start through a bundle whose vl-probe records its arguments and then runs the real
// one. Both sides are measured twice in each round: with the bundle's vl-probe and with the
// system's ffprobe in its place (a copy of the bundle with the system program as vl-probe), so
// one run shows the gain of the bundle's own FFmpeg build.
//
//   start / xargs -P 8, the bundle's vl-probe                        target <= 1.15
//   start with the bundle's vl-probe / start with the system ffprobe  target <= 0.3
//
// First it prints the CPU of one `-version` start of each bundled program against the system
// program it replaces (target <= 0.1). Reported per round: seconds, milliseconds per clip, the
// probes' CPU per clip, and the core count and load average.
//
// Usage: bench_start_latency [--clips N] [--rounds R] [--version-runs V]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string make_folder(int clips) {
  std::string clip = vltest::make_clip("bench-start-1s-320x180.mov",
                                       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  return vltest::clip_copies_folder(clip, clips, "bench-start");
}

// The answer to request `id`, waiting up to 30 minutes.
json answer_to(vltest::Driver& driver, long id) {
  auto deadline = Clock::now() + std::chrono::minutes(30);
  while (Clock::now() < deadline) {
    for (const auto& a : driver.answers()) {
      if (a.value("id", 0L) == id) return a;
    }
    ::usleep(2000);
  }
  return json();
}

// The CPU seconds of the reaped children of a process (its probes), from /proc/<pid>/stat.
double children_cpu_seconds(pid_t pid) {
  std::string stat = vltest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;  // from field 3 (state) on
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 15) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::atof(fields[13].c_str()) + std::atof(fields[14].c_str())) / ticks;  // cutime, cstime
}

using vlbench::median;

void run_or_exit(const std::string& program, const std::vector<std::string>& args) {
  auto ran = vltest::run_process(program, args);
  if (ran.status != 0) {
    std::printf("%s failed: %s\n", program.c_str(), ran.err.c_str());
    std::exit(1);
  }
}

// A copy of the staged bundle whose vl-probe is `probe` (a program or a script); the path of its
// executable.
std::string bundle_with_probe(const std::string& label, const std::string& probe) {
  const std::string root = vltest::fresh_dir(label);
  run_or_exit("cp", {"-a", vltest::stage_dir() + "/../..", root + "/Velloran.app"});
  const std::string macos = root + "/Velloran.app/Contents/MacOS";
  run_or_exit("cp", {"-f", "--remove-destination", probe, macos + "/vl-probe"});
  return macos + "/velloran";
}

std::vector<std::string> nul_split(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Start {
  double seconds = -1;
  double cpu = 0;  // the driver's reaped children: the probes
};

// One start of a batch of `folder` through the bundle of `exe`, to its reply; the batch is then
// stopped and drained. `at_reply` runs as soon as the reply is in.
Start start_once(const std::string& exe, const std::string& folder, int clips, long id,
                 const std::function<void()>& at_reply = {}) {
  vltest::DriverOptions options;
  options.exe = exe;
  vltest::Driver driver(options);
  json args = {{"paths", {folder}},
               {"settings", {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", vltest::fresh_dir("bench-out")}}}};
  Start out;
  auto start = Clock::now();
  driver.send_line(json({{"id", id}, {"cmd", "start_batch"}, {"args", args}}).dump());
  json answer = answer_to(driver, id);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (at_reply) at_reply();
  if (!answer.contains("reply")) {
    std::printf("start %ld: no summary: %s\n", id, answer.dump().c_str());
    std::exit(1);
  }
  if (answer["reply"]["fileCount"] != clips) {
    std::printf("start %ld: %s files, expected %d\n", id, answer["reply"]["fileCount"].dump().c_str(), clips);
    std::exit(1);
  }
  out.seconds = seconds;
  out.cpu = children_cpu_seconds(driver.pid());
  (void)driver.fn("runtime_set", {{"batch_phase", 3}});
  driver.wait_note([](const json& n) { return n.is_object() && n.value("event", "") == "batch-finished"; });
  driver.close_and_wait();
  return out;
}

// The argument lists (program left out) of every vl-probe the start runs before its reply.
std::vector<std::vector<std::string>> capture_probe_commands(const std::string& folder, int clips) {
  const std::string log = vltest::fresh_dir("bench-start-probe-log");
  const std::string wrapper = vltest::fresh_dir("bench-start-probe-wrapper") + "/vl-probe";
  vltest::write_file(wrapper, fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > {}/$$.args\n"
                                          "exec {}/vl-probe \"$@\"\n",
                                          log, vltest::stage_dir()));
  run_or_exit("chmod", {"755", wrapper});
  const std::string exe = bundle_with_probe("bench-start-capture", wrapper);
  std::vector<std::string> names;
  (void)start_once(exe, folder, clips, 699999, [&] { names = vltest::list_dir(log); });
  std::vector<std::vector<std::string>> commands;
  for (const auto& name : names) commands.push_back(nul_split(vltest::read_file(log + "/" + name)));
  (void)vltest::run_process("rm", {"-rf", log, exe.substr(0, exe.find("/Velloran.app"))});
  return commands;
}

// The commands run with `program` by `xargs -P 8`: wall seconds and CPU seconds.
Start xargs_run(const std::string& program, const std::vector<std::vector<std::string>>& commands) {
  const std::string root = vltest::fresh_dir("bench-start-xargs");
  // Every probe of the start takes the same number of arguments, so xargs hands each run its
  // own list straight from one NUL-separated file, with no shell between.
  size_t count = commands.front().size();
  std::string items;
  for (const auto& args : commands) {
    if (args.size() != count) {
      std::printf("the start's probes take different numbers of arguments; stopping\n");
      std::exit(1);
    }
    for (const auto& arg : args) items += arg + '\0';
  }
  vltest::write_file(root + "/items", items);
  Start out;
  const double cpu0 = vlbench::children_cpu_seconds();
  auto t0 = Clock::now();
  auto ran = vltest::run_process("xargs", {"-0", "-P", "8", "-n", std::to_string(count), "-a", root + "/items", program});
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu = vlbench::children_cpu_seconds() - cpu0;
  if (ran.status != 0) {
    std::printf("xargs run failed (status %d): %s\n", ran.status, ran.err.substr(0, 400).c_str());
    std::exit(1);
  }
  (void)vltest::run_process("rm", {"-rf", root});
  return out;
}

// The CPU milliseconds of one `program -version` start, over `runs` starts one after another.
double version_cpu_ms(const std::string& program, int runs) {
  const double cpu0 = vlbench::children_cpu_seconds();
  for (int i = 0; i < runs; ++i) run_or_exit(program, {"-version"});
  return (vlbench::children_cpu_seconds() - cpu0) * 1000.0 / runs;
}

std::string system_program(const std::string& name) {
  auto found = vltest::run_process("sh", {"-c", "command -v " + name});
  std::string path = found.out.substr(0, found.out.find('\n'));
  if (found.status != 0 || path.empty()) {
    std::printf("the system %s is not installed; stopping\n", name.c_str());
    std::exit(1);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 1000;
  int rounds = 2;
  int version_runs = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clips") clips = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--version-runs") version_runs = std::atoi(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string stage = vltest::stage_dir();
  const std::string system_ffprobe = system_program("ffprobe");
  const std::string system_ffmpeg = system_program("ffmpeg");

  std::printf("program start (-version), CPU per start over %d starts; %s\n", version_runs,
              vlbench::machine_line().c_str());
  for (const auto& [bundled, system] : {std::pair{stage + "/vl-probe", system_ffprobe},
                                        std::pair{stage + "/vl-analysis", system_ffmpeg},
                                        std::pair{stage + "/vl-render", system_ffmpeg}}) {
    const double ours = version_cpu_ms(bundled, version_runs);
    const double theirs = version_cpu_ms(system, version_runs);
    std::printf("  %-12s %6.1f ms, %-16s %6.1f ms: ratio %.3f (target <= 0.1: %s)\n",
                bundled.substr(bundled.rfind('/') + 1).c_str(), ours, system.c_str(), theirs, ours / theirs,
                ours / theirs <= 0.1 ? "met" : "NOT met");
  }

  std::string folder = make_folder(clips);
  std::printf("start latency: %d clips of 1 s 320x180 in one folder, %d rounds; %s\n", clips, rounds,
              vlbench::machine_line().c_str());
  const auto commands = capture_probe_commands(folder, clips);
  if (commands.empty()) {
    std::printf("the start ran no vl-probe; stopping\n");
    return 1;
  }
  std::printf("captured %zu probe commands of the start, e.g.: vl-probe", commands.size());
  for (const auto& arg : commands.front()) std::printf(" %s", arg.c_str());
  std::printf("\n");

  const std::string system_exe = bundle_with_probe("bench-start-system", system_ffprobe);
  struct Side {
    const char* name;
    std::string exe;
    std::string probe;
    std::vector<double> start_ms, xargs_ms, ratio;
  };
  std::vector<Side> sides = {{"bundle's vl-probe", vltest::staged_exe(), stage + "/vl-probe", {}, {}, {}},
                             {"system ffprobe", system_exe, system_ffprobe, {}, {}, {}}};
  long id = 700000;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[round % 2 == 0 ? k : sides.size() - 1 - k];
      Start start = start_once(side.exe, folder, clips, id++);
      Start plain = xargs_run(side.probe, commands);
      side.start_ms.push_back(start.seconds * 1000.0 / clips);
      side.xargs_ms.push_back(plain.seconds * 1000.0 / clips);
      side.ratio.push_back(start.seconds / plain.seconds);
      std::printf("round %d, %s: start %.2f s (%.1f ms per clip, probe CPU %.1f ms per clip), xargs -P 8 %.2f s "
                  "(%.1f ms per clip, CPU %.1f ms per clip), ratio %.3f; %s\n",
                  round + 1, side.name, start.seconds, start.seconds * 1000.0 / clips, start.cpu * 1000.0 / clips,
                  plain.seconds, plain.seconds * 1000.0 / clips, plain.cpu * 1000.0 / clips,
                  start.seconds / plain.seconds, vlbench::machine_line().c_str());
    }
  }
  for (const Side& side : sides) {
    const double ratio = median(side.ratio);
    std::printf("%s, median of %d rounds: start %.1f ms per clip, xargs -P 8 %.1f ms per clip, start / xargs %.3f "
                "(target <= 1.15: %s)\n",
                side.name, rounds, median(side.start_ms), median(side.xargs_ms), ratio,
                ratio <= 1.15 ? "met" : "NOT met");
  }
  const double gain = median(sides[0].start_ms) / median(sides[1].start_ms);
  std::printf("start with the bundle's vl-probe / with the system ffprobe: %.3f (target <= 0.3: %s); %s\n", gain,
              gain <= 0.3 ? "met" : "NOT met", vlbench::machine_line().c_str());
  (void)vltest::run_process("rm", {"-rf", folder.substr(0, folder.rfind('/')), system_exe.substr(0, system_exe.find("/Velloran.app"))});
  return 0;
}
