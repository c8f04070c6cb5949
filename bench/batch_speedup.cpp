// The batch runner's own cost: a batch of generated 1920x1080 clips (default 16 clips of 5 s,
// each with its own hue so no two share an analysis), outputMode "xml", run through the staged
// executable and the test driver with the engine count pinned at N (manual workers: the governor
// never changes a manual count), against the very engine commands that batch gives its engines
// run by a plain parallel runner, `xargs -P N`, at the same N.
//
// The engine commands are read from /proc (argv and environment of every "--engine-child"
// process) while a first, unmeasured batch runs them; each replay gets fresh folders in place of
// that batch's output folder and home, so no run finds another's analysis cache. The replayed
// engines run at the priority the batch gives its engines (nice 5), outputs to /dev/null.
//
//   ratio = batch wall (start_batch request to batch-finished) / xargs wall     target <= 1.10
//
// For each N, pairs alternate (batch then xargs, then xargs then batch, ...); medians are
// printed with the CPU seconds of each side (this process's reaped children) and the load. The
// batch does more than the bare commands (a probe per clip at the start, a source preview after
// each clip): its extra CPU per clip is printed too.
//
// Usage: bench_batch_speedup [--clips 16] [--seconds 5] [--pairs 3] [--engines 4,8] [--trace 0|1]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// N clips of distinct content in one fresh folder.
std::vector<std::string> make_clips(int n, int seconds, std::string& folder) {
  folder = vltest::fresh_dir("bench-speedup") + "/Drop";
  if (vltest::run_process("mkdir", {"-p", folder}).status != 0) std::exit(1);
  std::vector<std::string> clips;
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("speedup-{}s-1080p-{:02}.mov", seconds, i);
    std::string made = vltest::make_clip(
        name, {"-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=25:d={}", seconds), "-vf",
               fmt::format("hue=h={}", i * 360 / std::max(n, 1)), "-c:v", "libx264", "-preset", "ultrafast", "-g",
               "25", "-pix_fmt", "yuv420p"});
    std::string to = folder + "/" + name;
    if (vltest::run_process("cp", {made, to}).status != 0) std::exit(1);
    clips.push_back(to);
  }
  return clips;
}

std::vector<std::string> nul_split(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct EngineCommand {
  std::vector<std::string> argv;  // argv[0] is the program
  std::vector<std::string> env;
};

// The engine processes of the clips in `folder` now running: clip path -> command.
void read_engine_commands(const std::string& folder, std::map<std::string, EngineCommand>& seen) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::vector<std::string> argv = nul_split(vltest::read_file("/proc/" + pid + "/cmdline"));
    if (argv.size() < 3 || argv[1] != "--engine-child" || argv[2].rfind(folder + "/", 0) != 0) continue;
    if (seen.count(argv[2])) continue;
    std::vector<std::string> env = nul_split(vltest::read_file("/proc/" + pid + "/environ"));
    if (env.empty()) continue;  // ended meanwhile: read again next time
    seen[argv[2]] = EngineCommand{argv, env};
  }
  ::closedir(proc);
}

struct BatchRun {
  double wall = -1;
  double cpu = 0;
  std::string home;
};

// One batch of the folder at `engines` pinned engines into `output`; while `capture` is given,
// the engine commands are read as they start.
bool trace = false;  // --trace 1: each clip's engine start, previews and end, as they come

BatchRun batch_run(const std::string& folder, int engines, const std::string& output, long id,
                   std::map<std::string, EngineCommand>* capture) {
  BatchRun out;
  const double cpu0 = children_cpu_seconds();
  vltest::Driver driver;
  out.home = driver.home();
  json args = {{"paths", {folder}}, {"settings", {{"outputMode", "xml"}, {"workers", engines}, {"outputDir", output}}}};
  auto t0 = Clock::now();
  driver.send_line(json({{"id", id}, {"cmd", "start_batch"}, {"args", args}}).dump());
  const auto guard = t0 + std::chrono::minutes(30);
  bool finished = false;
  for (size_t seen = 0; !finished && Clock::now() < guard;) {
    for (const auto& a : driver.answers())
      if (a.value("id", 0L) == id && !a.contains("reply")) {
        std::printf("start refused: %s\n", a.dump().c_str());
        driver.close_and_wait();
        return out;
      }
    auto notes = driver.notes();
    for (; seen < notes.size(); ++seen) {
      const json& note = notes[seen];
      const std::string event = note.value("event", "");
      if (event == "job-complete" && note.contains("payload") && !note["payload"].value("success", false))
        std::printf("  clip failed in the batch: %s\n", note["payload"].dump().c_str());
      if (event == "batch-finished") finished = true;
      if (trace && (event == "job-complete" || event == "preview-preparing" || event == "prepared-preview" ||
                    (event == "engine-event" && note.contains("payload") && note["payload"].value("stage", "") == "analysis-start"))) {
        const json& p = note.contains("payload") ? note["payload"] : json::object();
        std::string file = p.value("file", "");
        std::printf("  %7.2f s %-18s %s\n", seconds_since(t0), event.c_str(), file.substr(file.rfind('/') + 1).c_str());
      }
    }
    if (finished) out.wall = seconds_since(t0);
    if (capture) read_engine_commands(folder, *capture);
    ::usleep(capture ? 5000 : 2000);
  }
  driver.close_and_wait();
  out.cpu = children_cpu_seconds() - cpu0;
  return out;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& swaps) {
  for (const auto& [from, to] : swaps) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Replay {
  double wall = -1;
  double cpu = 0;
};

// The captured commands, in the batch's order, run by `xargs -P engines`, with fresh folders in
// place of the capture's output folder and home.
Replay xargs_run(const std::vector<EngineCommand>& commands, int engines, const std::string& capture_output,
                 const std::string& capture_home, int run) {
  const std::string root = vltest::fresh_dir(fmt::format("bench-speedup-xargs-{}", run));
  const std::string output = root + "/out";
  const std::string home = root + "/home";
  if (vltest::run_process("mkdir", {"-p", output + "/data", home}).status != 0) std::exit(1);
  const std::map<std::string, std::string> swaps = {{capture_output, output}, {capture_home, home}};
  std::string list;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string script = "exec /usr/bin/env -i";
    for (const auto& entry : commands[i].env) script += " " + shell_quoted(replaced(entry, swaps));
    script += " /usr/bin/nice -n 5";
    for (const auto& arg : commands[i].argv) script += " " + shell_quoted(replaced(arg, swaps));
    script += " </dev/null >/dev/null 2>&1\n";
    const std::string path = fmt::format("{}/engine-{:02}.sh", root, i);
    vltest::write_file(path, script);
    list += path + "\n";
  }
  vltest::write_file(root + "/list", list);
  Replay out;
  const double cpu0 = children_cpu_seconds();
  auto t0 = Clock::now();
  auto ran = vltest::run_process("xargs", {"-P", std::to_string(engines), "-n", "1", "-a", root + "/list", "/bin/sh"});
  out.wall = seconds_since(t0);
  out.cpu = children_cpu_seconds() - cpu0;
  if (ran.status != 0) {
    std::printf("  xargs run failed (status %d): %s\n", ran.status, ran.err.c_str());
    out.wall = -1;
  }
  (void)vltest::run_process("rm", {"-rf", root});
  return out;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 16;
  int seconds = 5;
  int pairs = 3;
  std::vector<int> counts = {4, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--clips") n = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "--pairs") pairs = std::atoi(argv[i + 1]);
    if (flag == "--engines") counts = parse_counts(argv[i + 1]);
    if (flag == "--trace") trace = std::atoi(argv[i + 1]) != 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("VL_PORTABLE_PATHS", "0", 1);
  std::string folder;
  std::vector<std::string> clips = make_clips(n, seconds, folder);
  std::printf("batch runner vs xargs -P N on the same engine commands: %d clips of %d s 1920x1080, outputMode xml\n",
              n, seconds);
  std::printf("%s\n", vlbench::machine_line().c_str());

  // The engine commands, read while an unmeasured batch runs them.
  std::map<std::string, EngineCommand> captured;
  const std::string capture_output = vltest::fresh_dir("bench-speedup-capture");
  BatchRun capture = batch_run(folder, counts.empty() ? 8 : counts.back(), capture_output, 909999, &captured);
  std::vector<EngineCommand> commands;
  for (const auto& clip : clips) {
    auto it = captured.find(clip);
    if (it == captured.end()) {
      std::printf("the engine command of %s was not seen; stopping\n", clip.c_str());
      return 1;
    }
    commands.push_back(it->second);
  }
  std::printf("captured %zu engine commands (capture batch %.1f s), e.g.:\n ", commands.size(), capture.wall);
  for (const auto& arg : commands.front().argv) std::printf(" %s", arg.c_str());
  std::printf("\n");

  int run = 0;
  bool all_met = true;
  for (int engines : counts) {
    std::vector<double> batch_walls, xargs_walls, ratios, batch_cpu, xargs_cpu;
    for (int pair = 0; pair < pairs; ++pair) {
      BatchRun batch;
      Replay replay;
      auto batch_side = [&] {
        const std::string output = vltest::fresh_dir(fmt::format("bench-speedup-out-{}", run));
        batch = batch_run(folder, engines, output, 910000 + run, nullptr);
        (void)vltest::run_process("rm", {"-rf", output, batch.home});
        ++run;
      };
      auto xargs_side = [&] { replay = xargs_run(commands, engines, capture_output, capture.home, run++); };
      if (pair % 2 == 0) {
        batch_side();
        xargs_side();
      } else {
        xargs_side();
        batch_side();
      }
      if (batch.wall <= 0 || replay.wall <= 0) {
        std::printf("N=%d pair %d: a side failed\n", engines, pair + 1);
        return 1;
      }
      batch_walls.push_back(batch.wall);
      xargs_walls.push_back(replay.wall);
      ratios.push_back(batch.wall / replay.wall);
      batch_cpu.push_back(batch.cpu);
      xargs_cpu.push_back(replay.cpu);
      std::printf("N=%d pair %d (%s first): batch %.2f s (CPU %.1f s), xargs %.2f s (CPU %.1f s), ratio %.3f; %s\n",
                  engines, pair + 1, pair % 2 == 0 ? "batch" : "xargs", batch.wall, batch.cpu, replay.wall,
                  replay.cpu, batch.wall / replay.wall, vlbench::machine_line().c_str());
    }
    const double ratio = median(ratios);
    all_met = all_met && ratio <= 1.10;
    std::printf(
        "N=%d engines: batch / xargs -P %d wall, median of %d pairs: %.3f (target <= 1.10: %s); medians batch %.2f s "
        "xargs %.2f s, CPU batch %.1f s xargs %.1f s (CPU ratio %.3f); %s\n",
        engines, engines, pairs, ratio, ratio <= 1.10 ? "met" : "NOT met", median(batch_walls), median(xargs_walls),
        median(batch_cpu), median(xargs_cpu), median(batch_cpu) / std::max(median(xargs_cpu), 1e-9),
        vlbench::machine_line().c_str());
    std::printf("N=%d engines: the batch's CPU beyond the engine commands, %.2f s per clip, is its own work: a probe "
                "per clip at the start and, after each clip, the clip's source preview (a proxy encode of the whole "
                "clip, one at a time)\n",
                engines, (median(batch_cpu) - median(xargs_cpu)) / std::max(n, 1));
  }
  (void)vltest::run_process("rm", {"-rf", capture_output, capture.home, folder.substr(0, folder.rfind('/'))});
  return all_met ? 0 : 2;
}
