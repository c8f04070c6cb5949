// The batch runner's own cost: a batch of generated 1920x1080 clips (default 16 clips of 5 s,
// each with its own hue so no two share an analysis), outputMode "xml", run through the staged
// executable and the test driver with the engine count pinned at N (manual workers: the governor
// never changes a manual count), against two plain runs of the very commands that batch gives
// its children:
//
//   - the engine commands under a plain parallel runner, `xargs -P N`, at the same N;
//   - the limit of the batch itself: the same engine commands under `xargs -P N`, and beside them
//     the batch's preview commands in one chain (previews are made one at a time), each clip's
//     started when its engine has ended and the previous clip's previews have finished.
//
// The engine commands are read from /proc (argv and environment of every "--engine-child"
// process) while a first, unmeasured batch runs them; the preview commands of that batch are
// recorded by a copy of the bundle whose vl-render and vl-probe write down the arguments,
// environment and priority of every run the app itself starts (not an engine's) and then run the
// real program. Each replay gets fresh folders in place of that batch's output folder and home,
// so no run finds another's analysis cache. The replayed engines run at the priority the batch
// gives its engines (nice 5), the previews at the priority they were recorded with, outputs to
// /dev/null.
//
//   ratio = batch wall (start_batch request to batch-finished) / limit wall     target <= 1.10
//
// For each N, runs alternate (batch, xargs, limit, then the reverse order, ...); medians are
// printed with the CPU seconds of each side (this process's reaped children) and the load. The
// batch does more than the limit (a probe per clip at the start): its extra CPU per clip is
// printed too.
//
// With --system 1 each pair also runs the same batch through a copy of the bundle whose
// vl-analysis and vl-render are the system's ffmpeg (Debian's build with its shared vid.stab):
//
//   bundle batch wall / system-ffmpeg batch wall                              target <= 0.75
//
// (the system program's start, printed with the bundle's, is small beside a long clip's analysis).
//
// Usage: bench_batch_speedup [--clips 16] [--seconds 5] [--pairs 3] [--engines 4,8] [--trace 0|1]
//                            [--system 0|1]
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

using vlbench::children_cpu_seconds;
using vlbench::median;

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
                   std::map<std::string, EngineCommand>* capture, const std::string& exe = "") {
  BatchRun out;
  const double cpu0 = children_cpu_seconds();
  vltest::DriverOptions options;
  options.exe = exe;
  vltest::Driver driver(options);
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
// `capture_swaps` maps the capture's folders to their replacements ("{out}" and "{home}" stand for
// the run's fresh output folder and home).
std::map<std::string, std::string> run_swaps(std::map<std::string, std::string> swaps, const std::string& output,
                                             const std::string& home) {
  for (auto& [from, to] : swaps) {
    if (to == "{out}") to = output;
    if (to == "{home}") to = home;
  }
  return swaps;
}

// One engine command as a shell line: its captured environment alone, at the batch's niceness,
// with the capture's folders swapped for this run's.
std::string engine_line(const EngineCommand& command, const std::map<std::string, std::string>& swaps) {
  std::string line = "/usr/bin/env -i";
  for (const auto& entry : command.env) line += " " + shell_quoted(replaced(entry, swaps));
  line += " /usr/bin/nice -n 5";
  for (const auto& arg : command.argv) line += " " + shell_quoted(replaced(arg, swaps));
  return line + " </dev/null >/dev/null 2>&1\n";
}

Replay xargs_run(const std::vector<EngineCommand>& commands, int engines,
                 const std::map<std::string, std::string>& capture_swaps, int run) {
  const std::string root = vltest::fresh_dir(fmt::format("bench-speedup-xargs-{}", run));
  const std::string output = root + "/out";
  const std::string home = root + "/home";
  if (vltest::run_process("mkdir", {"-p", output + "/data", home}).status != 0) std::exit(1);
  const std::map<std::string, std::string> swaps = run_swaps(capture_swaps, output, home);
  std::string list;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string script = "exec " + engine_line(commands[i], swaps);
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

void run_or_exit(const std::string& program, const std::vector<std::string>& args) {
  auto ran = vltest::run_process(program, args);
  if (ran.status != 0) {
    std::printf("%s failed: %s\n", program.c_str(), ran.err.c_str());
    std::exit(1);
  }
}

// A copy of the staged bundle whose vl-render and vl-probe record every run the app starts
// itself (an engine's runs are not recorded) into `log` and then run the real program: per run
// "<time>-<pid>.args" (NUL-separated), ".env" (the environment it was given), ".nice" and
// ".program". The path of the copy's MacOS folder.
std::string recording_bundle(const std::string& log) {
  const std::string root = vltest::fresh_dir("bench-speedup-recording");
  run_or_exit("cp", {"-a", vltest::stage_dir() + "/../..", root + "/Velloran.app"});
  const std::string macos = root + "/Velloran.app/Contents/MacOS";
  for (const std::string name : {"vl-render", "vl-probe"}) {
    const std::string real = vltest::stage_dir() + "/" + name;
    vltest::write_file(macos + "/" + name + ".tmp",
                       fmt::format("#!/bin/sh\n"
                                   "if [ \"$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n 2p)\" != --engine-child ]; then\n"
                                   "  f={}/$(date +%s%N)-$$\n"
                                   "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.args\"\n"
                                   "  cat /proc/$$/environ > \"$f.env\"\n"
                                   "  cut -d' ' -f19 /proc/$$/stat > \"$f.nice\"\n"
                                   "  printf '%s' {} > \"$f.program\"\n"
                                   "fi\n"
                                   "exec {} \"$@\"\n",
                                   log, real, real));
    run_or_exit("chmod", {"755", macos + "/" + name + ".tmp"});
    run_or_exit("mv", {"-f", macos + "/" + name + ".tmp", macos + "/" + name});
  }
  return macos;
}

struct PreviewCommand {
  std::vector<std::string> argv;  // argv[0] is the program
  std::vector<std::string> env;
  int nice = 0;
};

// The recorded runs of the app (after the start's probes: only those that name a clip once the
// clip's engine has begun are the clip's previews), per clip, in the order they ran.
std::map<std::string, std::vector<PreviewCommand>> read_preview_commands(const std::string& log,
                                                                          const std::vector<std::string>& clips) {
  std::map<std::string, std::vector<PreviewCommand>> out;
  std::map<std::string, bool> probed_once;  // the start's own probe of each clip comes first
  for (const std::string& name : vltest::list_dir(log)) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".args") continue;
    const std::string base = log + "/" + name.substr(0, name.size() - 5);
    PreviewCommand command;
    command.argv = nul_split(vltest::read_file(base + ".args"));
    command.argv.insert(command.argv.begin(), vltest::read_file(base + ".program"));
    command.env = nul_split(vltest::read_file(base + ".env"));
    command.nice = std::atoi(vltest::read_file(base + ".nice").c_str());
    const std::string* clip = nullptr;
    for (const auto& c : clips)
      if (std::find(command.argv.begin(), command.argv.end(), c) != command.argv.end()) clip = &c;
    if (clip == nullptr) continue;  // a question about the program itself, asked once
    const bool probe = command.argv[0].size() >= 9 && command.argv[0].substr(command.argv[0].size() - 9) == "/vl-probe";
    if (probe && !probed_once[*clip]) {
      probed_once[*clip] = true;
      continue;
    }
    out[*clip].push_back(std::move(command));
  }
  return out;
}

// The limit of the batch: the engine commands under `xargs -P engines` and, beside them, each
// clip's preview commands in one chain, started when the clip's engine has ended and the
// previous clip's previews have finished.
Replay limit_run(const std::vector<EngineCommand>& commands, const std::vector<std::vector<PreviewCommand>>& previews,
                 int engines, const std::map<std::string, std::string>& capture_swaps, int run) {
  const std::string root = vltest::fresh_dir(fmt::format("bench-speedup-limit-{}", run));
  const std::string output = root + "/out";
  const std::string home = root + "/home";
  if (vltest::run_process("mkdir", {"-p", output + "/data", home}).status != 0) std::exit(1);
  const std::map<std::string, std::string> swaps = run_swaps(capture_swaps, output, home);
  std::string list;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string script = engine_line(commands[i], swaps);
    script += fmt::format("echo {} >> {}/ended\n", i, root);
    const std::string path = fmt::format("{}/engine-{:02}.sh", root, i);
    vltest::write_file(path, script);
    list += path + "\n";
  }
  vltest::write_file(root + "/list", list);
  for (size_t i = 0; i < previews.size(); ++i) {
    std::string script = "set -e\n";
    for (const auto& command : previews[i]) {
      // The folders the app had made for the outputs.
      for (const auto& arg : command.argv) {
        const std::string swapped = replaced(arg, swaps);
        if (swapped != arg && swapped.rfind(root + "/", 0) == 0)
          script += "mkdir -p " + shell_quoted(swapped.substr(0, swapped.rfind('/'))) + "\n";
      }
      script += "/usr/bin/env -i";
      for (const auto& entry : command.env) script += " " + shell_quoted(replaced(entry, swaps));
      script += fmt::format(" /usr/bin/nice -n {}", command.nice);
      for (const auto& arg : command.argv) script += " " + shell_quoted(replaced(arg, swaps));
      script += " </dev/null >/dev/null 2>&1\n";
    }
    vltest::write_file(fmt::format("{}/preview-{:02}.sh", root, i), script);
  }
  Replay out;
  const double cpu0 = children_cpu_seconds();
  auto t0 = Clock::now();
  int engine_status = -1;
  std::thread engines_side([&] {
    engine_status =
        vltest::run_process("xargs", {"-P", std::to_string(engines), "-n", "1", "-a", root + "/list", "/bin/sh"}).status;
  });
  bool previews_ok = true;
  for (size_t done = 0; done < previews.size();) {
    std::vector<std::string> ended = vltest::split_lines(vltest::read_file(root + "/ended"));
    if (ended.size() <= done) {
      ::usleep(2000);
      continue;
    }
    const size_t clip = static_cast<size_t>(std::atoi(ended[done].c_str()));
    previews_ok = vltest::run_process("/bin/sh", {fmt::format("{}/preview-{:02}.sh", root, clip)}).status == 0 && previews_ok;
    ++done;
  }
  engines_side.join();
  out.wall = seconds_since(t0);
  out.cpu = children_cpu_seconds() - cpu0;
  if (engine_status != 0 || !previews_ok) {
    std::printf("  limit run failed (engines status %d, previews %s)\n", engine_status, previews_ok ? "ok" : "failed");
    out.wall = -1;
  }
  (void)vltest::run_process("rm", {"-rf", root});
  return out;
}

// A copy of the staged bundle with the system's ffmpeg (a real copy, as the bundle's programs are)
// as vl-analysis and vl-render. The path of the copy's MacOS folder.
std::string system_ffmpeg_bundle() {
  const std::string root = vltest::fresh_dir("bench-speedup-system");
  run_or_exit("cp", {"-a", vltest::stage_dir() + "/../..", root + "/Velloran.app"});
  const std::string macos = root + "/Velloran.app/Contents/MacOS";
  for (const std::string name : {"vl-analysis", "vl-render"}) run_or_exit("cp", {"-f", "/usr/bin/ffmpeg", macos + "/" + name});
  return macos;
}

// Median wall milliseconds of `program -version`, 20 starts.
double start_ms(const std::string& program) {
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    (void)vltest::run_process(program, {"-hide_banner", "-version"});
    ms.push_back(seconds_since(t0) * 1000);
  }
  return median(ms);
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
  bool against_system = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--clips") n = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "--pairs") pairs = std::atoi(argv[i + 1]);
    if (flag == "--engines") counts = parse_counts(argv[i + 1]);
    if (flag == "--trace") trace = std::atoi(argv[i + 1]) != 0;
    if (flag == "--system") against_system = std::atoi(argv[i + 1]) != 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("VL_PORTABLE_PATHS", "0", 1);
  std::string folder;
  std::vector<std::string> clips = make_clips(n, seconds, folder);
  std::printf("batch runner vs the limit of its own commands (engines under xargs -P N, previews in one chain) and "
              "vs xargs -P N on the engine commands alone: %d clips of %d s 1920x1080, outputMode xml\n",
              n, seconds);
  std::printf("%s\n", vlbench::machine_line().c_str());

  // The engine commands, read while an unmeasured batch runs them through a bundle that records
  // the app's own FFmpeg runs (the previews).
  std::map<std::string, EngineCommand> captured;
  const std::string capture_output = vltest::fresh_dir("bench-speedup-capture");
  const std::string log = vltest::fresh_dir("bench-speedup-log");
  const std::string recording = recording_bundle(log);
  BatchRun capture = batch_run(folder, counts.empty() ? 8 : counts.back(), capture_output, 909999, &captured,
                               recording + "/velloran");
  std::vector<EngineCommand> commands;
  for (const auto& clip : clips) {
    auto it = captured.find(clip);
    if (it == captured.end()) {
      std::printf("the engine command of %s was not seen; stopping\n", clip.c_str());
      return 1;
    }
    commands.push_back(it->second);
  }
  const auto recorded = read_preview_commands(log, clips);
  std::vector<std::vector<PreviewCommand>> previews;
  size_t preview_runs = 0;
  for (const auto& clip : clips) {
    auto it = recorded.find(clip);
    previews.push_back(it == recorded.end() ? std::vector<PreviewCommand>{} : it->second);
    preview_runs += previews.back().size();
  }
  const std::map<std::string, std::string> capture_swaps = {
      {capture_output, "{out}"}, {capture.home, "{home}"}, {recording, vltest::stage_dir()}};
  std::printf("captured %zu engine commands (capture batch %.1f s), e.g.:\n ", commands.size(), capture.wall);
  for (const auto& arg : commands.front().argv) std::printf(" %s", replaced(arg, capture_swaps).c_str());
  std::printf("\ncaptured %zu preview runs, %.1f per clip, e.g.:\n", preview_runs,
              static_cast<double>(preview_runs) / std::max(n, 1));
  for (const auto& command : previews.front()) {
    std::printf("  nice %d:", command.nice);
    for (const auto& arg : command.argv) std::printf(" %s", replaced(arg, capture_swaps).c_str());
    std::printf("\n");
  }
  (void)vltest::run_process("rm", {"-rf", log, recording.substr(0, recording.find("/Velloran.app"))});

  std::string system_macos;
  if (against_system) {
    system_macos = system_ffmpeg_bundle();
    std::printf("against a copy of the bundle with the system's ffmpeg as vl-analysis and vl-render; a -version "
                "start takes %.1f ms there, %.1f ms for the bundle's vl-analysis (medians of 20)\n",
                start_ms(system_macos + "/vl-analysis"), start_ms(vltest::stage_dir() + "/vl-analysis"));
  }

  int run = 0;
  bool all_met = true;
  for (int engines : counts) {
    std::vector<double> batch_walls, xargs_walls, limit_walls, ratios, xargs_ratios, batch_cpu, xargs_cpu, limit_cpu;
    std::vector<double> system_walls, system_cpu, system_ratios;
    for (int pair = 0; pair < pairs; ++pair) {
      BatchRun batch;
      Replay replay, limit;
      auto batch_side = [&] {
        const std::string output = vltest::fresh_dir(fmt::format("bench-speedup-out-{}", run));
        batch = batch_run(folder, engines, output, 910000 + run, nullptr);
        (void)vltest::run_process("rm", {"-rf", output, batch.home});
        ++run;
      };
      auto xargs_side = [&] { replay = xargs_run(commands, engines, capture_swaps, run++); };
      auto limit_side = [&] { limit = limit_run(commands, previews, engines, capture_swaps, run++); };
      BatchRun system;
      auto system_side = [&] {
        if (!against_system) return;
        const std::string output = vltest::fresh_dir(fmt::format("bench-speedup-out-{}", run));
        system = batch_run(folder, engines, output, 910000 + run, nullptr, system_macos + "/velloran");
        (void)vltest::run_process("rm", {"-rf", output, system.home});
        ++run;
      };
      if (pair % 2 == 0) {
        batch_side();
        system_side();
        xargs_side();
        limit_side();
      } else {
        limit_side();
        xargs_side();
        system_side();
        batch_side();
      }
      if (against_system) {
        if (system.wall <= 0) {
          std::printf("N=%d run %d: the batch with the system's ffmpeg failed\n", engines, pair + 1);
          return 1;
        }
        system_walls.push_back(system.wall);
        system_cpu.push_back(system.cpu);
        system_ratios.push_back(batch.wall / system.wall);
        std::printf("N=%d run %d: batch with the system's ffmpeg %.2f s (CPU %.1f s); bundle / system %.3f, CPU "
                    "%.3f; %s\n",
                    engines, pair + 1, system.wall, system.cpu, batch.wall / system.wall, batch.cpu / system.cpu,
                    vlbench::machine_line().c_str());
      }
      if (batch.wall <= 0 || replay.wall <= 0 || limit.wall <= 0) {
        std::printf("N=%d run %d: a side failed\n", engines, pair + 1);
        return 1;
      }
      batch_walls.push_back(batch.wall);
      xargs_walls.push_back(replay.wall);
      limit_walls.push_back(limit.wall);
      ratios.push_back(batch.wall / limit.wall);
      xargs_ratios.push_back(batch.wall / replay.wall);
      batch_cpu.push_back(batch.cpu);
      xargs_cpu.push_back(replay.cpu);
      limit_cpu.push_back(limit.cpu);
      std::printf("N=%d run %d (%s first): batch %.2f s (CPU %.1f s), limit %.2f s (CPU %.1f s), xargs %.2f s "
                  "(CPU %.1f s); batch / limit %.3f, batch / xargs %.3f; %s\n",
                  engines, pair + 1, pair % 2 == 0 ? "batch" : "limit", batch.wall, batch.cpu, limit.wall, limit.cpu,
                  replay.wall, replay.cpu, batch.wall / limit.wall, batch.wall / replay.wall,
                  vlbench::machine_line().c_str());
    }
    const double ratio = median(ratios);
    all_met = all_met && ratio <= 1.10;
    std::printf(
        "N=%d engines: batch / limit wall, median of %d runs: %.3f (target <= 1.10: %s); batch / xargs -P %d on the "
        "engine commands alone %.3f; medians batch %.2f s limit %.2f s xargs %.2f s, CPU batch %.1f s limit %.1f s "
        "xargs %.1f s; %s\n",
        engines, pairs, ratio, ratio <= 1.10 ? "met" : "NOT met", engines, median(xargs_ratios), median(batch_walls),
        median(limit_walls), median(xargs_walls), median(batch_cpu), median(limit_cpu), median(xargs_cpu),
        vlbench::machine_line().c_str());
    if (against_system) {
      const double r = median(system_ratios);
      all_met = all_met && r <= 0.75;
      std::printf("N=%d engines: bundle batch / the same batch with the system's ffmpeg, wall, median of %d runs: "
                  "%.3f (target <= 0.75: %s); medians %.2f s / %.2f s, CPU %.1f s / %.1f s; %s\n",
                  engines, pairs, r, r <= 0.75 ? "met" : "NOT met", median(batch_walls), median(system_walls),
                  median(batch_cpu), median(system_cpu), vlbench::machine_line().c_str());
    }
    std::printf("N=%d engines: the batch's CPU beyond its limit, %.2f s per clip, is its own work (a probe per clip "
                "at the start, the runner itself); the previews' CPU, %.2f s per clip, is in both\n",
                engines, (median(batch_cpu) - median(limit_cpu)) / std::max(n, 1),
                (median(limit_cpu) - median(xargs_cpu)) / std::max(n, 1));
  }
  (void)vltest::run_process("rm", {"-rf", capture_output, capture.home, folder.substr(0, folder.rfind('/'))});
  if (against_system) (void)vltest::run_process("rm", {"-rf", system_macos.substr(0, system_macos.find("/Velloran.app"))});
  return all_met ? 0 : 2;
}
