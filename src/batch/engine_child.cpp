#include "batch/engine_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "batch/engine_args.h"
#include "core/log.h"
#include "jobfiles/append.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "jobfiles/worker_client.h"
#include "base/process.h"
#include "base/utf8.h"
#include "mediatools/clip_cleanup.h"
#include "mediatools/job_guards.h"
#include "core/media_tool.h"
#include "core/file_names.h"
#include "core/paths.h"
#include "core/time_text.h"

namespace vl {

using nlohmann::ordered_json;

namespace {

std::string joined_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string file_name_text(const std::string& path) {
  auto parts = path_components(path);
  return parts.empty() || parts.back() == "/" ? std::string() : utf8_lossy(parts.back());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s >= 0 ? s : 0;
}

// The failure log, written whole through the job-file layer; failures are ignored.
void write_engine_log(const std::string& run_root, const std::string& log_path, const std::string& text) {
  (void)create_job_directory(run_root, child_path(run_root, "data/engine-logs"));
  (void)write_job_file(run_root, log_path, text);
}

// The group of a child that is still ours (registered, alive or unreaped) while the phase asks
// it to stop; the caller holds the engine_children lock.
bool phase_stops_engines(RuntimeState& state) {
  auto phase = static_cast<BatchPhase>(state.batch_phase.load());
  return phase == BatchPhase::paused || phase == BatchPhase::stopping;
}

struct StartedChild {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Which file a path names and what it holds, as far as the file system tells without reading
// it: a file renamed over the path, or written in place, changes it.
struct SourceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const SourceIdentity&) const = default;
};

std::optional<SourceIdentity> source_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SourceIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The clip's moment results as they were before its run: the job's rows, or its held-back rows
// when the clip is analysed again.
struct ClipRows {
  std::vector<MomentResult> rows;
  std::optional<std::vector<MomentResult>> staged;
};

bool names_clip(const MomentResult& row, const ClipJob& job) { return PathEqual{}(row.file, job.source); }

ClipRows clip_rows(RuntimeState& state, const ClipJob& job) {
  ClipRows kept;
  auto results = state.moment_results.lock();
  for (const MomentResult& row : state.moment_results.value) {
    if (names_clip(row, job)) kept.rows.push_back(row);
  }
  auto staged = state.staged_results.lock();
  if (auto it = state.staged_results.value.find(job.source); it != state.staged_results.value.end()) {
    kept.staged = it->second;
  }
  return kept;
}

// Puts the clip's rows back as they were before a run whose results cannot stand; answers the
// moment labels of the rows that run had stored, each once.
std::vector<std::string> restore_clip_rows(RuntimeState& state, const ClipJob& job, ClipRows kept) {
  std::vector<std::string> labels;
  auto note = [&](const MomentResult& row, const std::vector<MomentResult>& before) {
    if (std::find(before.begin(), before.end(), row) != before.end()) return;
    if (std::find(labels.begin(), labels.end(), row.moment) == labels.end()) labels.push_back(row.moment);
  };
  auto results = state.moment_results.lock();
  for (const MomentResult& row : state.moment_results.value) {
    if (names_clip(row, job)) note(row, kept.rows);
  }
  state.moment_results.value.erase_if([&](const MomentResult& row) { return names_clip(row, job); });
  for (MomentResult& row : kept.rows) state.moment_results.value.upsert(std::move(row));
  auto staged = state.staged_results.lock();
  if (auto it = state.staged_results.value.find(job.source); it != state.staged_results.value.end()) {
    const std::vector<MomentResult> before = kept.staged.value_or(std::vector<MomentResult>{});
    for (const MomentResult& row : it->second) note(row, before);
    it->second = before;
  }
  return labels;
}

}  // namespace

std::string engine_log_path(const std::string& run_root, const ClipJob& job) {
  std::string name = clip_stem(job.source).value_or("clip");
  if (name.empty()) name = "clip";
  // The label comes from the page, imported XML or the panel: it never leaves the log folder.
  if (job.moment_label) name += "." + sanitize_file_name(*job.moment_label);
  if (job.ramps_only) name += ".ramps";
  return child_path(child_path(run_root, "data/engine-logs"), name + ".stderr.log");
}

namespace {

// The engine process started: its pid and output pipes, the width it was started at, or why it
// could not start (pid -1). Starts happen one at a time: the width is read and the child started
// under its lock.
struct EngineStart {
  StartedChild child;
  uint32_t width = 1920;
  std::string error;
};

EngineStart start_engine_process(RuntimeState& state, const EngineRunRequest& request,
                                 const std::vector<std::string>& args, bool panel_job) {
  EngineStart start;
  auto width_lock = state.live_analysis_width.lock();
  start.width = panel_job ? request.settings.analysis_width : static_cast<uint32_t>(state.live_analysis_width.value);
  const std::vector<std::string> argv = engine_child_argv(args, start.width);
  SpawnOptions options;
  options.new_process_group = true;
  // The engine ends with us (and takes its own FFmpeg runs with it): a killed app leaves no
  // engine writing into the job.
  options.parent_death_signal = SIGTERM;
  options.extra_env = {"VELLORAN_CACHE_DIR=" + child_path(request.run_root, "data/analysis-cache"),
                       "FFMPEG=" + request.tools.analysis, "FFPROBE=" + request.tools.probe,
                       "FFMPEG_ENC=" + request.tools.render};
  // The analysis filter's threads follow the processors per engine (a value the user set stays).
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    if (auto threads = analysis_threads_env(std::thread::hardware_concurrency(), state.engine_target.load()))
      options.extra_env.push_back(*threads);
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    start.error = std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return start;
  }
  auto spawned = spawn_tool(request.tools.exe, argv, {-1, out_pipe[1], err_pipe[1]}, options);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned) {
    start.child = {*spawned, out_pipe[0], err_pipe[0]};
  } else {
    start.error = start_failure_reason(request.tools.exe, spawned.error());
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
  }
  return start;
}

// An engine that could not start: a skipped clip leaves nothing behind; any other is told to the
// page (a window's clip) and logged.
void settle_failed_start(App& app, RuntimeState& state, const EngineRunRequest& request, const std::string& log_path,
                         const std::string& report_name, const std::vector<std::string>& args,
                         const std::string& start_error, ClipOutcome& outcome) {
  const ClipJob& job = request.job;
  const std::string path_text = utf8_lossy(job.source);
  outcome.skipped = is_clip_skipped(state, job);
  if (!job.panel_ramp_id && !outcome.skipped) {
    (void)emit_event(app, Event::engine_event,
                     ordered_json{{"file", path_text}, {"clip", file_name_text(job.source)}, {"error", start_error}});
  }
  if (outcome.skipped) {
    discard_clip_outputs(request.run_root, job, report_name);
  } else {
    write_engine_log(request.run_root, log_path,
                     fmt::format("# {} — engine failed to START\n# clip: {}\n# args: {}\n\n{}\n", rfc3339_now(),
                                 path_text, joined_args(args), start_error));
  }
}

// A window's engine start: written to the job's analysis-starts log and told to the page.
void announce_engine_start(App& app, const EngineRunRequest& request, const std::vector<std::string>& args,
                           pid_t pid, uint32_t width) {
  const ClipJob& job = request.job;
  const std::string path_text = utf8_lossy(job.source);
  std::string start_line = fmt::format("Analysis start: width={}, engine pid={}, {}, clip={}", width, pid,
                                       engine_settings_text(args), path_text);
  auto appended = append_job_line(request.run_root, child_path(request.run_root, "data/analysis-starts.log"),
                                  rfc3339_now() + " · " + start_line + "\n");
  if (!appended) std::fprintf(stderr, "Velloran: cannot append analysis-starts.log: %s\n", appended.error().c_str());
  (void)emit_event(app, Event::engine_log, ordered_json{{"file", path_text}, {"line", start_line}, {"stream", "stdout"}});
  if (!job.ramps_only) {
    (void)emit_event(app, Event::engine_event,
                     ordered_json{{"file", path_text},
                                  {"moment", job.moment_label ? ordered_json(*job.moment_label) : ordered_json(nullptr)},
                                  {"stage", "analysis-start"},
                                  {"analysisWidth", width},
                                  {"relativeDir", relative_dir_text(job.relative_dir)}});
  }
}

// How the child ended: its exit code when it exited (waited for and reaped), -1 otherwise.
struct EngineEnd {
  bool exited = false;
  int code = -1;
};

// Waits for the child without reaping (the zombie keeps its pid and group id ours until the
// entry is gone), then takes it off the children table and reaps it.
EngineEnd wait_engine_end(RuntimeState& state, const ClipJob& job, pid_t pid) {
  bool waited = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      waited = true;
      break;
    }
    if (errno != EINTR) break;
  }
  int status = 0;
  bool reaped = false;
  {
    auto children = state.engine_children.lock();
    auto entry = state.engine_children.value.find(job.source);
    if (entry != state.engine_children.value.end() && entry->second.pid == pid) state.engine_children.value.erase(entry);
    reaped = wait_child(pid, status);
  }
  EngineEnd end;
  end.exited = waited && reaped && WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  return end;
}

// A clip that changed while it was analysed: the run's rows go and the clip's rows are put back
// as they were; the page hears that each moment the run reported failed. Answers the sentence.
std::string drop_changed_run(App& app, RuntimeState& state, const ClipJob& job, ClipRows rows_before) {
  const std::string path_text = utf8_lossy(job.source);
  const std::vector<std::string> dropped = restore_clip_rows(state, job, std::move(rows_before));
  std::string sentence = fmt::format("{} changed while it was analysed, so this run's results were dropped.", path_text);
  if (!job.panel_ramp_id) {
    ordered_json event{{"file", path_text}, {"clip", file_name_text(job.source)}, {"error", sentence}};
    if (dropped.empty()) (void)emit_event(app, Event::engine_event, event);
    for (const std::string& moment : dropped) {
      event["moment"] = moment;
      (void)emit_event(app, Event::engine_event, event);
    }
  }
  return sentence;
}

void log_engine_end(App& app, RuntimeState& state, int code, bool success, bool renders) {
  log_diagnostic_event(app, state,
                       code == 0   ? LogEventCode::ANALYSIS_EXIT0
                       : code == 1 ? LogEventCode::ANALYSIS_EXIT1
                       : code == 2 ? LogEventCode::ANALYSIS_EXIT2
                                   : LogEventCode::ANALYSIS_EXIT_OTHER);
  log_diagnostic_event(app, state, success ? LogEventCode::OUTPUT_VALIDATION_OK : LogEventCode::OUTPUT_VALIDATION_FAILED);
  if (renders) log_diagnostic_event(app, state, success ? LogEventCode::RENDER_EXIT0 : LogEventCode::RENDER_EXIT_FAILED);
}

std::string joined_tail(StderrTail& tail) {
  std::string text;
  auto guard = tail.lock();
  for (size_t i = 0; i < tail.value.size(); ++i) {
    if (i) text += '\n';
    text += tail.value[i];
  }
  return text;
}

}  // namespace

ClipOutcome run_engine_child(EngineRunRequest request) {
  const auto started_at = std::chrono::steady_clock::now();
  App& app = *request.app;
  RuntimeState& state = *request.state;
  const ClipJob& job = request.job;
  const bool panel_job = job.panel_ramp_id.has_value();
  ClipOutcome outcome{job, 0, false, false};

  std::string report_name;
  std::vector<std::string> args = engine_args_for_run(state, request.settings, job, request.run_root, &report_name);
  const std::string path_text = utf8_lossy(job.source);
  const std::string log_path = engine_log_path(request.run_root, job);
  // The engine reads its clip more than once (probe, decode, renders): a clip replaced or
  // rewritten meanwhile would give a row mixed from two files.
  const std::optional<SourceIdentity> identity = source_identity(job.source);
  ClipRows rows_before = clip_rows(state, job);

  const EngineStart start = start_engine_process(state, request, args, panel_job);
  const StartedChild& child = start.child;
  if (child.pid <= 0) {
    settle_failed_start(app, state, request, log_path, report_name, args, start.error, outcome);
    outcome.elapsed = seconds_since(started_at);
    return outcome;
  }
  if (!panel_job) announce_engine_start(app, request, args, child.pid, start.width);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid), 5) != 0) {
    std::fprintf(stderr, "Velloran: could not set engine %d priority: %s\n", static_cast<int>(child.pid),
                 std::strerror(errno));
  }

  // Registered, the child can be reached by pause, stop and skip. A skip, pause or stop that
  // copied the table before this point missed it: test them now and signal at once. Signals
  // go out under the lock with kill(2), which never blocks.
  {
    auto children = state.engine_children.lock();
    state.engine_children.value[job.source] = EngineChild{child.pid, job.panel_ramp_id};
    if (is_clip_skipped(state, job) || phase_stops_engines(state)) kill_process_group(child.pid);
  }

  std::thread out_reader, err_reader;
  auto reported_error = std::make_shared<std::atomic<bool>>(false);
  try {
    out_reader = std::thread(engine_stdout_pump, std::ref(app), job, request.state, request.preview_requests,
                             child.out_fd, reported_error);
  } catch (const std::system_error&) {
    ::close(child.out_fd);
  }
  auto tail = std::make_shared<StderrTail>();
  try {
    err_reader = std::thread(engine_stderr_pump, std::ref(app), job.source, job.panel_ramp_id, tail, child.err_fd);
  } catch (const std::system_error&) {
    ::close(child.err_fd);
  }
  const EngineEnd end = wait_engine_end(state, job, child.pid);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();

  // A clip the engine reported as failed is a failure even when the engine exited with 0.
  bool success = end.exited && end.code == 0 && !reported_error->load();
  const bool changed = identity && !is_clip_skipped(state, job) && source_identity(job.source) != identity;
  std::string changed_sentence;
  if (changed) {
    success = false;
    changed_sentence = drop_changed_run(app, state, job, std::move(rows_before));
  }
  log_engine_end(app, state, end.code, success, request.renders);

  outcome.skipped = is_clip_skipped(state, job);
  if (outcome.skipped) {
    (void)guard_job_file_deletion(request.run_root, log_path);
    discard_clip_outputs(request.run_root, job, report_name);
  } else if (success) {
    (void)guard_job_file_deletion(request.run_root, log_path);
  } else if (changed) {
    // Nothing of the run stays: its per-run report row and unfinished outputs are mixed too.
    discard_clip_outputs(request.run_root, job, report_name);
    write_engine_log(request.run_root, log_path,
                     fmt::format("# {} — clip changed during the run\n# clip: {}\n# args: {}\n\n{}\n", rfc3339_now(),
                                 path_text, joined_args(args), changed_sentence));
  } else {
    const std::string tail_text = joined_tail(*tail);
    write_engine_log(request.run_root, log_path,
                     fmt::format("# {} — engine exit {}\n# clip: {}\n# args: {}\n\n{}", rfc3339_now(),
                                 end.exited ? fmt::format("Some({})", end.code) : std::string("None"), path_text,
                                 joined_args(args), tail_text));
  }
  outcome.success = success;
  outcome.elapsed = seconds_since(started_at);
  return outcome;
}

}  // namespace vl
