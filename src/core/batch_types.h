#pragma once
// Parts of the runtime state that the batch runner owns.
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/locked.h"
#include "core/clip_job.h"
#include "core/pressure.h"
#include "core/batch_settings.h"
#include "core/tool_paths.h"
#include "core/session_types.h"

namespace vl {

// Path-keyed tables find a key by its components, so "a//b", "a/./b" and "a/b" are one key.
struct PathHash {
  size_t operator()(std::string_view path) const;
};
struct PathEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};
using PathSet = std::unordered_set<std::string, PathHash, PathEqual>;
template <class T>
using PathMap = std::unordered_map<std::string, T, PathHash, PathEqual>;

// A running clip: its path and, for a ramp job of the Premiere panel, that job's id.
struct RunningKey {
  std::string source;
  std::optional<std::string> panel_ramp_id;
  bool operator==(const RunningKey& other) const {
    return PathEqual{}(source, other.source) && panel_ramp_id == other.panel_ramp_id;
  }
};
struct RunningKeyHash {
  size_t operator()(const RunningKey& key) const;
};
using RunningSet = std::unordered_set<RunningKey, RunningKeyHash>;

// Per-file counters of skipped jobs, each indexed by pass (0 trims, 1 ramps).
struct SkipTally {
  std::array<uint64_t, 2> skipped{};
  std::array<uint64_t, 2> credited{};
  std::array<uint64_t, 2> carried{};
  bool operator==(const SkipTally&) const = default;
};

// The governor's latest machine sample (none before its first tick).
struct EngineGovernorState {
  std::optional<PressureSample> latest;
};
// A running engine child, under its clip's path: its process (and group) id and, for a panel
// ramp job, that job's id.
struct EngineChild {
  int pid = 0;
  std::optional<std::string> panel_ramp_id;
};
struct FileProgress {};
// One change of the engine count (or a cancelled back-off, from == to).
struct EngineChange {
  std::string time;   // local "%H:%M"
  std::string cause;  // "room", "heat", "memory", "cleared" or the pin's cause
  std::string line;   // the engine-log line
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const EngineChange&) const = default;
};
using EngineHistoryEntry = EngineChange;
struct EnginesLogState {};
// The four program paths of a running batch: the located tools, kept for its whole run.
using BatchTools = ToolPaths;

// Batch phases of `batch_phase`.
enum class BatchPhase : uint8_t { idle = 0, running = 1, paused = 2, stopping = 3, finishing = 4 };

// Whether a batch runner is alive: set by the start before it spawns a runner, cleared by that
// runner as its very last act. A start waits on `ended` for the previous runner to be gone.
struct RunnerLife {
  std::mutex mutex;
  std::condition_variable ended;
  bool alive = false;
};

// The batch runner's parts of the runtime state that have no place in the shell's part list;
// RuntimeState carries them. Each is behind its own lock or is atomic.
struct BatchRuntime {
  std::atomic<uint8_t> batch_phase{0};
  // Raised by every batch stop. A start asked for before a stop and not yet running its batch
  // is cancelled: it compares the count it saw when it was asked for. The stop's raise and
  // phase change, and the start's last comparison and its change to running, are each made
  // under `start_stop_mutex`, so a stop is never lost between the two.
  std::atomic<uint64_t> stop_requests{0};
  std::mutex start_stop_mutex;
  // Set while a batch runner lives (background previews stop while it is set).
  std::atomic<bool> batch_running{false};
  Locked<std::vector<ClipJob>> deferred_ramps;
  std::atomic<uint64_t> batch_completed{0};
  std::atomic<uint64_t> batch_total{0};
  std::atomic<uint64_t> completed_clips{0};
  Locked<std::vector<uint64_t>> completion_targets;
  std::atomic<uint8_t> ramps_pass{0};
  std::atomic<uint64_t> priority_in_flight{0};
  std::atomic<uint64_t> priority_seq{0};
  std::atomic<uint64_t> batch_counter{0};
  std::atomic<uint64_t> job_generation{0};
  Locked<std::optional<BatchSettings>> batch_settings;
  Locked<std::vector<std::string>> batch_output_folders;
  Locked<PathSet> skip_killed;
  Locked<PathMap<std::vector<MomentResult>>> staged_results;
  std::atomic<bool> engines_auto{true};
  Locked<std::optional<std::string>> last_engine_notice;
  std::atomic<uint64_t> watch_generation{0};
  std::atomic<bool> watch_task_started{false};
  RunnerLife runner_life;
};

}  // namespace vl
