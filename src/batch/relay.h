#pragma once
// The relay of an engine child's output: every standard-output line becomes an `engine-event`
// (after "@JSON ") or an `engine-log`, moment results become the job's rows, reported outputs
// become preview requests; standard-error lines are relayed and kept as the clip's tail.
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/locked.h"
#include "core/clip_job.h"
#include "core/session_types.h"

namespace vl {

struct App;
struct RuntimeState;

// One output file the engine reported, to be prepared as a preview after the run.
struct PreviewRequest {
  std::string source;  // the event's "file", else the clip's path
  std::string moment;
  std::string dest;
  std::string kind;  // "ramp" or "result" ("source" for the clip itself)
  std::optional<std::string> ramp;
  std::optional<std::string> pace;
};

using PreviewRequestList = Locked<std::vector<PreviewRequest>>;
using StderrTail = Locked<std::deque<std::string>>;
inline constexpr size_t kStderrTailLines = 500;

// False for a panel ramp job; else whether the clip's path is in `skip_killed` or, tested
// next, in `skipped_files` (each under its own lock).
bool is_clip_skipped(RuntimeState& state, const ClipJob& job);

// The Auto choice of the first row of this clip (by path text, components or canonical path)
// stored under exactly this allowed text.
std::optional<AutoChoice> find_stored_auto_choice(RuntimeState& state, const std::string& clip_path,
                                                  const std::string& allowed);

AutoChoice build_auto_choice(const ClipJob& job, RuntimeState& state, const nlohmann::ordered_json& event,
                             const std::string& auto_preset);

// The pace word ("slow", "medium", "fast") of a ramp's output name, if it has one.
std::optional<std::string> ramp_pace_word(std::string_view dest);

// Replaces the first row with the same file and moment label, or appends the row.
void upsert_moment_result(std::vector<MomentResult>& rows, MomentResult row);

// Reads the descriptor through an 8 KiB buffer until end of file or a read error (EINTR is
// retried), handing over every line without its "\n" and one "\r" before it, decoded lossily.
// A last line without a line break is handed over too. Closes the descriptor.
template <class OnLine>
void read_pipe_lines(int fd, OnLine on_line);

// One standard-output line of the clip's engine (the relay's whole per-line work). True when
// the line is the engine's error event for the clip (an event with "error" and no "stage").
bool relay_stdout_line(App& app, const ClipJob& job, RuntimeState& state, PreviewRequestList& previews,
                       const std::string& line);
// One standard-error line.
void relay_stderr_line(App& app, const std::string& clip_path, const std::optional<std::string>& panel_ramp_id,
                       StderrTail& tail, const std::string& line);

// Reader thread bodies; each ends at end of file or a read error and closes its descriptor.
// The stdout reader also raises `reported_error` (when given) once the engine reports a clip error.
void engine_stdout_pump(App& app, ClipJob job, std::shared_ptr<RuntimeState> state,
                        std::shared_ptr<PreviewRequestList> previews, int fd,
                        std::shared_ptr<std::atomic<bool>> reported_error = nullptr);
void engine_stderr_pump(App& app, std::string clip_path, std::optional<std::string> panel_ramp_id,
                        std::shared_ptr<StderrTail> tail, int fd);

}  // namespace vl

#include "batch/relay_lines.h"
