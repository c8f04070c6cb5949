// One clip through a real engine child, driven headless: the command line, a good run, a
// missing clip, a missing executable, a skip while the engine runs and a panel ramp job.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A steady 4-second 640×360 clip, made once and shared.
std::string steady_clip() {
  return vltest::make_clip("relay-steady-4s-640x360.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-pix_fmt", "yuv420p",
                            "-c:v", "libx264", "-preset", "ultrafast"});
}

// The digest is raw bytes, so it is turned into lowercase hex to compare with the text the engine
// gets on its command line.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two characters for each of the 32 digest bytes plus the terminating NUL that sodium_bin2hex
  // writes, 65 in all; without the extra byte the conversion would not fit.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Events posted before a reply reach the test first: an unknown command's answer flushes them.
void flush_events(vltest::Driver& driver) { (void)driver.cmd("clip_run_test_flush"); }

// The error_code form of the iterator turns a folder that does not exist into an empty list, so a
// run that made no log folder and one that emptied it look alike here. The order is whatever the
// file system gives; the one caller that compares names expects a single file.
std::vector<std::string> log_files(const std::string& run_root) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(run_root + "/data/engine-logs", error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A driver with portable job paths off (no hashing before a start), or with another executable.
vltest::DriverOptions local_options(const std::string& exe = "") {
  vltest::DriverOptions options;
  options.exe = exe;
  // The 22-argument list expected below holds only with this setting; without it the command line
  // also carries the fingerprint of the clip.
  options.env = {"VL_PORTABLE_PATHS=0"};
  return options;
}

// These facts match the steady clip. They are also sent for a clip that does not exist, so that
// run still gets as far as the engine.
const json kMedia = {{"fps", 25.0}, {"width", 640}, {"height", 360}, {"duration", 4.0}, {"drone", false}};

// The first driver pins down the whole default argument list, the second only the place and value
// of the fingerprint.
TEST(EngineCommandLine, DefaultsAndTheFingerprint) {
  std::string clip = steady_clip();
  json request = {{"settings", json::object()},
                  {"job", {{"source", clip}, {"relativeDir", "A001"}, {"fps", 25.0}}},
                  {"runRoot", "/jobs/R"}};
  {
    vltest::Driver driver(local_options());
    auto first = driver.fn("build_engine_args", request);
    ASSERT_TRUE(first.ok) << first.error;
    const json& args = first.value["args"];
    // Checked before any indexing, because reading past the end of a const json array is
    // undefined.
    ASSERT_EQ(args.size(), 22u);
    std::smatch number;
    std::string report = args[5];
    // The match holds iterators into report, so that string must stay alive and unchanged until
    // number[1] is read below.
    ASSERT_TRUE(std::regex_match(report, number, std::regex("report-w(\\d+)\\.csv")));
    // The report name is copied from the answer, as its number is not fixed; every other argument
    // is compared by place and spelling. The frame rate 25.0 must come out as "25", while the
    // scores keep two decimals.
    json expected = {clip,       "--json", "--out",     "/jobs/R",   "--report",   report,      "--fps",
                     "25",       "--floor", "1.00",     "--dirweight", "1.00",     "--barmax",  "2.50",
                     "--maxscore", "4.00", "--relative-dir", "A001", "--skip-ptc", "--moment-min-src", "2", "--qc"};
    EXPECT_EQ(args, expected);
    // Every build takes the next report number.
    std::string next = driver.fn("build_engine_args", request).value["args"][5];
    // If the first build gave report-w7.csv, this one must give report-w8.csv, although the
    // request is the same.
    EXPECT_EQ(next, "report-w" + std::to_string(std::stoull(number[1]) + 1) + ".csv");
  }
  vltest::Driver portable;
  auto args = portable.fn("build_engine_args", request).value["args"];
  ASSERT_GE(args.size(), 18u);
  EXPECT_EQ(args[15], "4.00");
  // The pair sits straight after the value of --maxscore: index 15 is still "4.00", the flag takes
  // 16 and the hash of the whole clip file takes 17, hence the minimum of 18 arguments above.
  EXPECT_EQ(args[16], "--full-fingerprint-sha256");
  EXPECT_EQ(args[17], sha256_hex(vltest::read_file(clip)));
}

TEST(ClipRun, GoodRunStartsLogsAndPreparesPreviews) {
  std::string clip = steady_clip();
  std::string root = vltest::fresh_dir("clip-run-good");
  vltest::Driver driver(local_options());
  ASSERT_TRUE(driver.fn("stub_previews", {{"on", true}}).ok);
  // An older failure's log goes with a good run.
  fs::create_directories(root + "/data/engine-logs");
  std::string stem = fs::path(clip).stem().string();
  // This is the name a failed run of this clip without a moment label would use. Planting it makes
  // the empty log folder at the end prove a removal, not just that nothing was written.
  vltest::write_file(root + "/data/engine-logs/" + stem + ".stderr.log", "old failure\n");

  auto run = driver.fn("run_clip", {{"source", clip}, {"relativeDir", "A001"}, {"settings", json::object()},
                                    {"clipFolder", root}});
  ASSERT_TRUE(run.ok) << run.error;
  flush_events(driver);
  EXPECT_EQ(run.value["success"], true);
  EXPECT_EQ(run.value["skipped"], false);
  EXPECT_GT(run.value["elapsed"].get<double>(), 0.0);

  // The engine pid and the clip path change from run to run and stay open in the pattern;
  // regex_match still ties down the rest of the line from its first character.
  const std::regex start("^Analysis start: width=1920, engine pid=\\d+, setting=Smooth · Best, fps=25, clip=.*");
  bool start_logged = false;
  for (const auto& log : driver.events("engine-log")) {
    if (log["stream"] == "stdout" && std::regex_match(log["line"].get<std::string>(), start)) start_logged = true;
  }
  EXPECT_TRUE(start_logged);
  auto events = driver.events("engine-event");
  ASSERT_FALSE(events.empty());
  // The whole object is compared, so an added or renamed field fails here too. The moment is null
  // because the request named no label.
  EXPECT_EQ(events[0], json({{"file", clip}, {"moment", nullptr}, {"stage", "analysis-start"},
                             {"analysisWidth", 1920}, {"relativeDir", "A001"}}));
  bool moment_seen = false;
  for (const auto& e : events) {
    // An event with an in point and no stage is taken as a found moment. One is enough, since how
    // many the engine finds is not this test's concern.
    if (e.is_object() && e.contains("in") && !e.contains("stage")) moment_seen = true;
  }
  EXPECT_TRUE(moment_seen);

  std::string starts = vltest::read_file(root + "/data/analysis-starts.log");
  // The trailing newline is part of the pattern: the file is a log, and the next start has to
  // begin on a line of its own.
  EXPECT_TRUE(std::regex_search(starts, std::regex("\\d{4}-\\d\\d-\\d\\dT[^ ]+ · Analysis start: width=1920, .*\\n$")))
      << starts;
  EXPECT_TRUE(log_files(root).empty());

  auto prepared = driver.events("prepared-preview");
  ASSERT_FALSE(prepared.empty());
  EXPECT_EQ(prepared[0]["kind"], "source");
  EXPECT_EQ(prepared[0]["proxyPath"], clip + ".proxy.mp4");
  // Each announced preparation must have ended in a prepared preview, so the two counts are equal.
  EXPECT_EQ(driver.events("preview-preparing").size(), prepared.size());
  auto diagnostics = driver.fn("diagnostics_get").value;
  EXPECT_EQ(diagnostics["processingStage"], "render");
  // The order counts as well: the render starts before the analysis exit is recorded, and the
  // output is validated between that exit and the end of the render.
  EXPECT_EQ(diagnostics["events"], json({"SESSION_STARTED", "ANALYSIS_START", "RENDER_START", "ANALYSIS_EXIT0", "OUTPUT_VALIDATION_OK",
                                         "RENDER_EXIT0"}));
  auto rows = driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"];
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["relativeDir"], "A001");
}

TEST(ClipRun, MissingClipKeepsTheEngineLog) {
  std::string root = vltest::fresh_dir("clip-run-missing");
  std::string clip = root + "/gone/lost clip.mov";
  vltest::Driver driver(local_options());
  // The media facts come with the request, so the absent file is first noticed by the engine
  // itself, which reports it and exits with 1.
  auto run = driver.fn("run_clip", {{"source", clip}, {"relativeDir", ""}, {"settings", {{"outputMode", "xml"}}},
                                    {"clipFolder", root}, {"momentLabel", "../B"}, {"media", kMedia}});
  // A clip that fails is still an answered call: ok tells that the function ran, success tells how
  // the clip ended.
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value["success"], false);
  EXPECT_EQ(run.value["skipped"], false);
  // The label cannot move the log out of its folder.
  ASSERT_EQ(log_files(root), std::vector<std::string>{"lost clip.B.stderr.log"});
  std::string log = vltest::read_file(root + "/data/engine-logs/lost clip.B.stderr.log");
  // Searching backwards from position 0 can match only at the very start, so this is a "begins
  // with" test; the same form is used further down.
  EXPECT_EQ(log.rfind("# ", 0), 0u);
  EXPECT_NE(log.find(" — engine exit Some(1)\n# clip: " + clip + "\n# args: " + clip + " --json --out " + root),
            std::string::npos)
      << log;
  // Only the file name is cut down to "B"; the arguments recorded in the log keep the label
  // exactly as it was given.
  EXPECT_NE(log.find("--moment-label ../B"), std::string::npos);
  // Takes the last line: the search starts at size - 2 to step over the final newline. For
  // "a\nb\n" it starts at 2, finds the newline at 1 and keeps "b\n" from 2 on.
  std::string last = log.substr(log.find_last_of('\n', log.size() - 2) + 1);
  EXPECT_EQ(last.rfind("Input not found: ", 0), 0u) << log;
  EXPECT_TRUE(driver.events("prepared-preview").empty());
  auto diagnostics = driver.fn("diagnostics_get").value;
  EXPECT_EQ(diagnostics["processingStage"], "validation");
  // No render event appears, since the analysis ended before any render began, and the failed
  // validation closes the list.
  EXPECT_EQ(diagnostics["events"], json({"SESSION_STARTED", "ANALYSIS_START", "ANALYSIS_EXIT1", "OUTPUT_VALIDATION_FAILED"}));
}

TEST(ClipRun, MissingExecutableIsAFailedStart) {
  // A bundle with the three tools but no executable.
  std::string bundle = vltest::fresh_dir("clip-run-noexe") + "/Velloran.app/Contents/MacOS";
  fs::create_directories(bundle);
  std::string staged = fs::path(vltest::staged_exe()).parent_path().string();
  for (const char* tool : {"vl-analysis", "vl-render", "vl-probe"}) fs::copy_file(staged + "/" + tool, bundle + "/" + tool);
  std::string root = vltest::fresh_dir("clip-run-noexe-out");
  // Nothing was copied under this name, so starting the engine child fails with the system's "No
  // such file or directory".
  vltest::Driver driver(local_options(bundle + "/velloran"));
  std::string clip = steady_clip();
  auto run = driver.fn("run_clip", {{"source", clip}, {"relativeDir", "A"}, {"settings", json::object()},
                                    {"clipFolder", root}, {"media", kMedia}});
  ASSERT_TRUE(run.ok) << run.error;
  flush_events(driver);
  EXPECT_EQ(run.value["success"], false);
  auto events = driver.events("engine-event");
  // The error is the only event. An analysis-start event would mean that a start was announced
  // before the child existed, and the absent starts log below checks the same for the file.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["file"], clip);
  EXPECT_EQ(events[0]["clip"], fs::path(clip).filename().string());
  EXPECT_EQ(events[0]["error"], "No such file or directory");
  std::string stem = fs::path(clip).stem().string();
  std::string log = vltest::read_file(root + "/data/engine-logs/" + stem + ".stderr.log");
  EXPECT_NE(log.find(" — engine failed to START\n# clip: " + clip + "\n# args: " + clip + " --json"), std::string::npos);
  // The message has 25 characters and a newline on each side, which makes 27: the reason must be
  // the last line of the log, on its own.
  EXPECT_EQ(log.substr(log.size() - 27), "\nNo such file or directory\n");
  EXPECT_FALSE(vltest::file_exists(root + "/data/analysis-starts.log"));
}

TEST(ClipRun, SkipDuringTheRunKillsAndCleansUp) {
  std::string clip = steady_clip();
  std::string root = vltest::fresh_dir("clip-run-skip");
  vltest::Driver driver(local_options());
  // The call returns only when the clip has ended, so it runs on a second thread while this one
  // looks for the engine. If an assertion below leaves the test early, the future's destructor
  // still waits for the run before the driver goes.
  auto run = std::async(std::launch::async, [&] {
    return driver.fn("run_clip", {{"source", clip}, {"relativeDir", ""}, {"settings", json::object()},
                                  {"clipFolder", root}, {"media", kMedia}});
  });
  int pid = 0;
  // Polls until the engine is registered under its clip, with at least ten seconds of waiting
  // (2000 times 5 ms) before giving up.
  for (int i = 0; i < 2000 && pid == 0; ++i) {
    auto children = driver.fn("runtime_get", {{"fields", {"engine_children"}}}).value["engine_children"];
    if (children.contains(clip)) pid = children[clip].get<int>();
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(pid, 0);
  // The marks go in before the kill. In the other order the run could see its engine die while the
  // clip is not yet marked, and take it for a failure.
  ASSERT_TRUE(driver.fn("runtime_set", {{"skipped_files", {clip}}, {"skip_killed", {clip}}}).ok);
  ASSERT_TRUE(driver.fn("kill_process_group", {{"pid", pid}}).ok);
  auto answer = run.get();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["success"], false);
  EXPECT_EQ(answer.value["skipped"], true);
  // A skip is not a failure, so no engine log may be kept for it.
  EXPECT_TRUE(log_files(root).empty());
  EXPECT_TRUE(driver.fn("runtime_get", {{"fields", {"engine_children"}}}).value["engine_children"].empty());
  EXPECT_TRUE(driver.events("prepared-preview").empty());
  // The group is gone: the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ClipRun, PanelRampJobRunsQuietly) {
  std::string clip = steady_clip();
  std::string root = vltest::fresh_dir("clip-run-panel");
  vltest::Driver driver(local_options());
  // The job has to exist before the run that refers to it by the id r1.
  ASSERT_TRUE(driver.fn("panel_ramp_job_add", {{"id", "r1"}, {"stagingDir", root}}).ok);
  auto run = driver.fn("run_clip", {{"source", clip}, {"relativeDir", ""}, {"clipFolder", root}, {"panelRampId", "r1"},
                                    {"settings", {{"outputMode", "xml"}, {"ramps", {"easein"}}, {"analysisWidth", 1280}}},
                                    {"media", kMedia}});
  ASSERT_TRUE(run.ok) << run.error;
  flush_events(driver);
  EXPECT_TRUE(driver.events("engine-event").empty());
  EXPECT_TRUE(driver.events("engine-log").empty());
  EXPECT_TRUE(driver.events("preview-preparing").empty());
  EXPECT_FALSE(vltest::file_exists(root + "/data/analysis-starts.log"));
  auto record = driver.fn("panel_ramp_job_get", {{"id", "r1"}}).value;
  // The record is still "rendering" after the run has returned: ending the clip does not by itself
  // close the panel job.
  EXPECT_EQ(record["status"], "rendering");
  EXPECT_TRUE(record["error"].is_null()) << record;
  // Each staged output must lie under the staging folder; an empty list passes.
  for (const auto& output : record["stagedOutputs"]) {
    EXPECT_EQ(output.get<std::string>().rfind(root, 0), 0u) << output;
  }
  // Whether this short clip yields a ramp is left open, so the log folder is checked only after a
  // success.
  if (run.value["success"] == true) {
    EXPECT_TRUE(log_files(root).empty());
  }
}

}  // namespace

namespace {

// A bundle with the three tools and, as its executable, a script that acts as the engine child
// with `engine_body` and hands every other mode to the staged executable.
std::string scripted_engine_bundle(const std::string& label, const std::string& engine_body) {
  std::string bundle = vltest::fresh_dir(label) + "/Velloran.app/Contents/MacOS";
  fs::create_directories(bundle);
  std::string staged = fs::path(vltest::staged_exe()).parent_path().string();
  for (const char* tool : {"vl-analysis", "vl-render", "vl-probe"}) fs::copy_file(staged + "/" + tool, bundle + "/" + tool);
  // The body must end in exit or exec, as both callers' bodies do; otherwise the script would run
  // on past fi into the staged executable. The quoted "$@" hands the arguments on unchanged, even
  // those with spaces.
  vltest::write_file(bundle + "/velloran", "#!/bin/sh\nif [ \"$1\" = \"--engine-child\" ]; then\n" + engine_body +
                                               "\nfi\nexec '" + vltest::staged_exe() + "' \"$@\"\n");
  // A script can be started directly only with its execute bit set.
  fs::permissions(bundle + "/velloran", fs::perms::owner_all);
  return bundle + "/velloran";
}

// Running, not a zombie.
bool process_running(int pid) {
  std::string stat = vltest::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is taken. In "812 (sleep) S 1" it is at index 10 and the state letter at 12. Text without
  // one, such as an empty read, counts as not running.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

// An engine that reports an error for its clip has failed, whatever its exit status.
TEST(ClipRun, EngineErrorEventIsAFailureEvenWithExitZero) {
  // After C++ and shell unescaping the engine prints one @JSON line whose file is its second
  // argument, the clip, and then exits with 0, so only the event can show the failure.
  const std::string exe = scripted_engine_bundle(
      "clip-run-error", "  echo \"@JSON {\\\"file\\\":\\\"$2\\\",\\\"clip\\\":\\\"c\\\",\\\"error\\\":\\\"No space left on device\\\"}\"\n  exit 0");
  std::string root = vltest::fresh_dir("clip-run-error-out");
  vltest::Driver driver(local_options(exe));
  std::string clip = steady_clip();
  auto run = driver.fn("run_clip", {{"source", clip}, {"relativeDir", ""}, {"settings", {{"outputMode", "xml"}}},
                                    {"clipFolder", root}, {"media", kMedia}});
  ASSERT_TRUE(run.ok) << run.error;
  flush_events(driver);
  EXPECT_EQ(run.value["success"], false);
  bool relayed = false;
  for (const auto& e : driver.events("engine-event")) relayed |= e.value("error", "") == "No space left on device";
  EXPECT_TRUE(relayed);
}

// The engine ends with the app: the app killed outright, its engine child is told to stop at
// once (here an engine that would otherwise sleep for five minutes).
TEST(ClipRun, EngineChildEndsWhenTheAppIsKilled) {
  std::string root = vltest::fresh_dir("clip-run-orphan");
  const std::string pid_file = root + "/engine.pid";
  // The exec replaces the shell and keeps its process id, so the number in the file is that of the
  // sleeping engine itself.
  const std::string exe = scripted_engine_bundle("clip-run-orphan-exe", "  echo $$ > '" + pid_file + "'\n  exec sleep 300");
  std::string clip = steady_clip();
  int pid = 0;
  {
    vltest::Driver driver(local_options(exe));
    // Sent without waiting for the reply, which would not come while the engine sleeps.
    driver.send_line(json{{"id", 880001}, {"fn", "run_clip"},
                          {"args", {{"source", clip}, {"relativeDir", ""}, {"settings", {{"outputMode", "xml"}}},
                                    {"clipFolder", root}, {"media", kMedia}}}}.dump());
    for (int i = 0; i < 3000 && pid == 0; ++i) {
      std::string text = vltest::file_exists(pid_file) ? vltest::read_file(pid_file) : "";
      // The shell creates the file before it writes to it, so an existing file may still be empty.
      // The final newline shows that the number is complete.
      if (!text.empty() && text.back() == '\n') pid = std::stoi(text);
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    // Without this check an engine that had already died would pass the test below.
    ASSERT_TRUE(process_running(pid));
    // SIGKILL cannot be caught, so the app gets no chance to stop its child on the way out.
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  }
  bool ended = false;
  // About ten seconds, far less than the 300 the engine would sleep, so it cannot simply have
  // finished. A zombie counts as ended, since the process that inherits it may be slow to reap it.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = !process_running(pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "engine " << pid << " outlived the app";
}

// Report names never meet a report that an earlier run of the app left in the job.
TEST(EngineCommandLine, ReportNumbersPassOverLeftReports) {
  std::string root = vltest::fresh_dir("clip-run-numbers");
  fs::create_directories(root + "/data");
  json request = {{"settings", json::object()}, {"job", {{"source", steady_clip()}, {"fps", 25.0}}}, {"runRoot", root}};
  vltest::Driver driver(local_options());
  std::string first = driver.fn("build_engine_args", request).value["args"][5];
  // "report-w" has 8 characters, and stoull stops at the dot: "report-w5.csv" gives 5.
  const unsigned long long n = std::stoull(first.substr(8));
  vltest::write_file(root + "/data/report-w" + std::to_string(n + 1) + ".csv", "left by a killed run\n");
  // Two leftovers in a row show that the search goes on past the first taken number. With n = 5,
  // reports 6 and 7 are there and the next name is report-w8.csv.
  vltest::write_file(root + "/data/report-w" + std::to_string(n + 2) + ".csv", "left by a killed run\n");
  std::string next = driver.fn("build_engine_args", request).value["args"][5];
  EXPECT_EQ(next, "report-w" + std::to_string(n + 3) + ".csv");
}
