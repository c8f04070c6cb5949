#pragma once
// The engine-count governor: one thread per batch samples the machine about every 3 seconds and,
// in automatic mode, moves the engine target one step at a time between a floor and the batch's
// ceiling, only between clips. The decisions live in a pure tick so that every rule can be
// replayed with exact clocks, samples and completion counts.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/batch_types.h"
#include "core/pressure.h"

namespace vl {

struct App;
struct RuntimeState;

enum class TroubleKind { memory_growth, memory_pressure, heat };

struct TroubleRecord {
  PressureSample sample;
  uint64_t growth = 0;
  int64_t at = 0;  // whole seconds since the governor started
  TroubleKind kind = TroubleKind::memory_pressure;
  uint8_t calm_ticks = 0;
};

struct RaiseRecord {
  PressureSample sample;
  uint64_t growth = 0;
};

// What the governor thread keeps between ticks.
struct GovernorState {
  uint64_t target = 1;
  uint64_t ceiling = 1;
  uint64_t last_completed = 0;
  std::deque<uint64_t> swap_history;  // at most 3 readings
  bool swap_reset = false;
  std::optional<TroubleRecord> trouble;
  std::optional<RaiseRecord> raise;
  uint8_t raise_streak = 0;
  std::optional<int64_t> last_cut;           // seconds since start
  std::optional<int64_t> last_notification;  // monotonic milliseconds
  bool backoff_cancelled = false;
};

// Target and ceiling both start at the batch's ceiling, clamped to 1..8.
GovernorState start_governor(uint64_t ceiling);

// One tick's inputs. `window_focused` is asked only when a notification is due.
struct GovernorTick {
  PressureSample sample;
  int64_t now = 0;           // whole seconds since the governor started
  int64_t monotonic_ms = 0;  // monotonic clock
  std::string local_time;    // "%H:%M"
  uint64_t completed = 0;    // `completed_clips`
  bool automatic = true;     // `engines_auto`
  uint64_t running = 0;      // `engines_running`
  std::function<bool()> window_focused;
};

struct Notification {
  std::string title;
  std::string body;
};

// What the thread applies after a tick, in this order: store the target, write the standard
// error lines, replace the notice, append the changes to the history and the engine log, emit
// the events, send the notification.
struct GovernorActions {
  std::optional<uint64_t> target;
  std::vector<std::string> stderr_lines;  // "Velloran: …\n"
  std::optional<std::string> notice;
  std::vector<EngineChange> changes;
  std::vector<nlohmann::ordered_json> events;  // `engine-count` payloads
  std::optional<Notification> notification;
};

GovernorActions govern_engine_count(GovernorState& state, const GovernorTick& tick);

// "pressure={} swap={} {} thermal={}".
std::string format_pressure_metrics(const PressureSample& sample, bool with_growth, uint64_t growth);

// Local time of day as "%H:%M".
std::string local_clock_text();

// The governor thread's body: ticks until `stop` is seen set (checked before every 100 ms slice).
void governor_thread_main(App& app, std::shared_ptr<std::atomic<bool>> stop, uint64_t ceiling);

// Applies one tick's actions to the runtime state, standard error, the page and the user.
void apply_governor_actions(App& app, const GovernorActions& actions);

}  // namespace vl
