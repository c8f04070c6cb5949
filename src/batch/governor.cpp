/*
 * Turns periodic machine readings into an engine target that moves by at most one per tick. The
 * thread body samples the machine, fills a GovernorTick and passes it with its own GovernorState
 * to the tick function, which returns a list of actions; a separate step then carries these out on
 * the runtime state, the log, the page and the user. Trouble or room is noted on every automatic
 * tick, but the target moves only on a tick whose completed count differs from the last one seen.
 * GovernorState has no lock, so one thread must own it.
 */
#include "batch/governor.h"

#include <condition_variable>
#include <mutex>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/app.h"
#include "core/events.h"
#include "core/user_notice.h"
#include "batch/engines_log.h"

namespace vl {

namespace {

constexpr uint64_t kMaxCeilingGovernor = 8;
constexpr uint64_t kGrowthLimit = 536870912;  // 512 MiB of swap growth
// No raise is prepared this soon after a cut: a cut at second 100 blocks ticks up to second 159.
constexpr int64_t kRaiseHoldSeconds = 60;
// From this age on, a trouble record is dropped at a decision instead of causing a cut, unless the
// current tick sees trouble itself.
constexpr int64_t kTroubleLifeSeconds = 31;
constexpr int64_t kNotificationGapMs = 60000;
constexpr uint64_t kNotifyAtOrBelow = 3;

// Stays at 255 instead of wrapping to 0, which would make a long streak look like a new one.
uint8_t saturating_increment(uint8_t v) { return v == 255 ? v : static_cast<uint8_t>(v + 1); }

std::string cpu_text(const CpuReading& cpu) {
  if (cpu.kind == CpuReading::Kind::IdlePercent) return fmt::format("CPU idle {} %", std::llround(cpu.value));
  return "CPU availability unknown";
}

const char* cause_of(TroubleKind kind) { return kind == TroubleKind::heat ? "heat" : "memory"; }

std::string cut_reason(const TroubleRecord& t) {
  switch (t.kind) {
    case TroubleKind::memory_growth:
      return "memory use was growing";
    case TroubleKind::heat:
      return "the Mac was running hot";
    case TroubleKind::memory_pressure:
      break;
  }
  bool critical = t.sample.pressure_known && t.sample.pressure_level > 3;
  return critical ? "memory pressure critical" : "memory pressure warning";
}

const char* cut_advice(TroubleKind kind) {
  switch (kind) {
    case TroubleKind::memory_growth:
      return "memory is running low (swap growing). Closing other apps lets the batch finish sooner.";
    case TroubleKind::memory_pressure:
      return "memory is running low. Closing other apps lets the batch finish sooner.";
    case TroubleKind::heat:
      break;
  }
  return "the Mac is running hot. Letting it cool helps the batch finish sooner.";
}

// The lowest target a trouble record may cut to: a pressure warning without heavy swap growth
// keeps half the ceiling (rounded up, at least 2); anything worse may go down to 1.
uint64_t cut_floor(const TroubleRecord& t, uint64_t ceiling) {
  // A pressure record can still carry heavy growth, because growth becomes a trouble kind of its
  // own only once three swap readings exist. Such a record may cut down to 1.
  bool warning = t.kind == TroubleKind::memory_pressure && t.sample.pressure_level <= 3 && t.growth <= kGrowthLimit;
  if (!warning) return 1;
  // Subtracting the halved value rounds up: ceiling 5 gives 5 - 2 = 3. The outer min matters for
  // ceiling 1, where a floor of 2 would lie above the ceiling.
  return std::min(ceiling, std::max<uint64_t>(2, ceiling - ceiling / 2));
}

// One step of the target. The sample and growth come from the tick that recorded the trouble or
// the room, which may be earlier than the deciding tick. `trouble` points at the caller's local
// copy, so a Change must not outlive that call.
struct Change {
  uint64_t from = 0;
  uint64_t to = 0;
  bool cut = false;
  const TroubleRecord* trouble = nullptr;  // for a cut
  PressureSample sample;
  uint64_t growth = 0;
};

// Writes the texts and payloads for a step the caller has already made in state.target; the only
// state it changes is the time of the last notification.
void apply_change(GovernorState& state, const GovernorTick& tick, const Change& c, GovernorActions& out) {
  bool notify = c.cut && c.to <= kNotifyAtOrBelow &&
                (!state.last_notification || tick.monotonic_ms - *state.last_notification >= kNotificationGapMs);
  // Stamped even if the window turns out to be focused and nothing is sent, so that case also
  // holds back the next alert for 60 seconds.
  if (notify) state.last_notification = tick.monotonic_ms;
  out.target = c.to;

  std::string line = fmt::format("engines: running {} target {} → {} ({})", tick.running, c.from, c.to,
                                 format_pressure_metrics(c.sample, true, c.growth));
  out.stderr_lines.push_back(fmt::format("Velloran: {}\n", line));
  std::string cause = c.cut ? cause_of(c.trouble->kind) : "room";
  const std::string& time = tick.local_time;
  if (c.cut) {
    std::string swap = c.growth > kGrowthLimit
                           ? fmt::format("swap grew {:.1f} GB", static_cast<double>(c.growth) / 1073741824.0)
                           : std::string("swap flat");
    out.notice = fmt::format("Reduced {} → {} at {}: {}; {}; {}.", c.from, c.to, time, cut_reason(*c.trouble), swap,
                             cpu_text(c.sample.cpu));
  } else {
    out.notice =
        fmt::format("Raised {} → {} at {}: more room was available; {}.", c.from, c.to, time, cpu_text(c.sample.cpu));
  }
  out.changes.push_back(EngineChange{time, cause, line, c.from, c.to});

  // Stays JSON null for a raise. Notifying requires a cut, so the string conversion further down
  // always finds a string.
  nlohmann::ordered_json message = nullptr;
  if (c.cut) message = fmt::format("Engines reduced {} → {}: {}", c.from, c.to, cut_advice(c.trouble->kind));
  // `recovered` marks the raise that crosses the notify limit; as steps are one engine wide, that
  // is 3 → 4.
  out.events.push_back(nlohmann::ordered_json{{"running", tick.running},
                                              {"target", c.to},
                                              {"mode", "auto"},
                                              {"from", c.from},
                                              {"cause", cause},
                                              {"history", fmt::format("{} at {}", line, time)},
                                              {"message", message},
                                              {"alert", notify},
                                              {"recovered", c.to > kNotifyAtOrBelow && c.from <= kNotifyAtOrBelow}});
  if (notify) {
    // A tick without a focus callback counts as not focused, so the notification goes out.
    bool focused = tick.window_focused && tick.window_focused();
    if (!focused) out.notification = Notification{"Velloran — engines reduced", message.get<std::string>()};
  }
}

}  // namespace

// A ceiling of 0 becomes 1 and one of 12 becomes 8. Since the target starts at the ceiling, the
// first move can only be a cut.
GovernorState start_governor(uint64_t ceiling) {
  GovernorState state;
  state.ceiling = std::clamp<uint64_t>(ceiling, 1, kMaxCeilingGovernor);
  state.target = state.ceiling;
  return state;
}

// With growth, the swap part is the increase in whole units of 1048576 bytes, so 536870912 prints
// as "+512MB", and an unknown reading shows as "+0MB". Without it, the part is the total in use,
// or "n/a" when unknown.
std::string format_pressure_metrics(const PressureSample& sample, bool with_growth, uint64_t growth) {
  std::string pressure = sample.pressure_known ? std::to_string(sample.pressure_level) : "n/a";
  std::string swap;
  if (with_growth) {
    swap = fmt::format("+{}MB", growth / 1048576);
  } else if (sample.swap_known) {
    swap = fmt::format("{:.1f}MB", static_cast<double>(sample.swap_used) / 1048576.0);
  } else {
    swap = "n/a";
  }
  std::string cpu;
  switch (sample.cpu.kind) {
    case CpuReading::Kind::IdlePercent:
      cpu = fmt::format("idle={}%", std::llround(sample.cpu.value));
      break;
    case CpuReading::Kind::LoadAverage:
      cpu = fmt::format("load={:.2f}", sample.cpu.value);
      break;
    case CpuReading::Kind::WarmingUp:
      cpu = "cpu=warming-up";
      break;
    case CpuReading::Kind::Unavailable:
      cpu = "cpu=unavailable";
      break;
  }
  return fmt::format("pressure={} swap={} {} thermal={}", pressure, swap, cpu, thermal_state_name(sample.thermal));
}

std::string local_clock_text() {
  time_t now = ::time(nullptr);
  struct tm local {};
  if (!::localtime_r(&now, &local)) return "00:00";
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

GovernorActions govern_engine_count(GovernorState& state, const GovernorTick& tick) {
  GovernorActions out;
  // A manual tick leaves the state untouched, swap history and records included. Clips finished
  // meanwhile make the first automatic tick a deciding one.
  if (!tick.automatic) return out;
  const PressureSample& sample = tick.sample;

  // Swap history: the last three readings; an unknown reading restarts it.
  uint64_t growth = 0;
  std::optional<uint64_t> previous;
  if (sample.swap_known) {
    // The clearing waits for the next known reading. That reading then has no predecessor and is
    // its own oldest, so growth is never measured across a gap.
    if (state.swap_reset) {
      state.swap_history.clear();
      state.swap_reset = false;
    }
    if (!state.swap_history.empty()) previous = state.swap_history.back();
    state.swap_history.push_back(sample.swap_used);
    while (state.swap_history.size() > 3) state.swap_history.pop_front();
    uint64_t oldest = state.swap_history.front();
    // Measured against the oldest kept reading: 1000, 1300 and 1600 MiB give 600. A fall counts as
    // 0, since the unsigned subtraction would wrap.
    growth = sample.swap_used > oldest ? sample.swap_used - oldest : 0;
  } else {
    state.swap_reset = true;
  }

  std::optional<TroubleKind> trouble;
  // The first match wins, and the order matters: the kind chosen here decides the floor of a cut
  // and the wording shown to the user. Growth needs all three readings, so one jump between the
  // first two cannot trigger it.
  if (state.swap_history.size() == 3 && sample.swap_known && growth > kGrowthLimit) {
    trouble = TroubleKind::memory_growth;
  } else if (sample.pressure_known && sample.pressure_level > 1) {
    trouble = TroubleKind::memory_pressure;
  } else if (sample.thermal == 2 || sample.thermal == 3) {
    trouble = TroubleKind::heat;
  }

  if (trouble) {
    // Each troubled tick replaces the record, so its age and calm count run from the latest
    // trouble, not the first.
    state.trouble = TroubleRecord{sample, growth, tick.now, *trouble, 0};
    state.raise.reset();
    state.raise_streak = 0;
  } else {
    // Read before the record may be cleared below, so that the tick which ends the trouble cannot
    // itself count towards a raise.
    bool had_trouble = state.trouble.has_value();
    if (state.trouble && tick.now > state.trouble->at) {
      state.trouble->calm_ticks = saturating_increment(state.trouble->calm_ticks);
      // Two calm ticks without new trouble withdraw a cut that no finished clip has triggered yet.
      if (state.trouble->calm_ticks >= 2) {
        state.trouble.reset();
        state.raise.reset();
        state.raise_streak = 0;
        state.backoff_cancelled = true;
      }
    }
    bool blocked = had_trouble || (state.last_cut && tick.now - *state.last_cut < kRaiseHoldSeconds);
    // Without both a current and a previous reading, swap is taken as having grown, which rules
    // out a raise.
    bool swap_grew = !(sample.swap_known && previous) || sample.swap_used > *previous;
    // Only a measured idle share of 15 percent or less stands in the way; a load average or a
    // missing reading does not.
    bool cpu_ok = sample.cpu.kind != CpuReading::Kind::IdlePercent || sample.cpu.value > 15.0;
    bool qualifies = cpu_ok && sample.pressure_known && sample.pressure_level == 1 && !swap_grew && !blocked &&
                     state.target < state.ceiling;
    if (qualifies) {
      state.raise_streak = saturating_increment(state.raise_streak);
      // Room must hold for two qualifying ticks in a row. Later ones refresh the record, and the
      // first that fails drops it.
      if (state.raise_streak >= 2) state.raise = RaiseRecord{sample, growth};
    } else {
      state.raise_streak = 0;
      state.raise.reset();
    }
  }

  // Decisions happen only between clips: when one more has finished since the last decision.
  if (tick.completed != state.last_completed) {
    // However many clips finished since the last look, there is one decision and at most one step.
    state.last_completed = tick.completed;
    // Two calm ticks usually clear a record earlier; this catches one left over from a long gap,
    // such as a spell with automatic mode off.
    if (!trouble && state.trouble && tick.now - state.trouble->at >= kTroubleLifeSeconds) {
      state.trouble.reset();
      state.backoff_cancelled = true;
    }
    if (state.trouble) {
      TroubleRecord record = *state.trouble;
      // The record is used up even when the floor forbids the cut, so one sighting of trouble
      // cannot count at two clips. It was copied first because the Change points at it.
      state.trouble.reset();
      if (state.target > cut_floor(record, state.ceiling)) {
        // Built before the target moves, as it takes the old value as `from`.
        Change change{state.target, state.target - 1, true, &record, record.sample, record.growth};
        state.target -= 1;
        state.last_cut = tick.now;
        state.raise_streak = 0;
        state.raise.reset();
        apply_change(state, tick, change, out);
      }
    } else if (state.raise) {
      RaiseRecord record = *state.raise;
      state.raise.reset();
      if (state.target < state.ceiling) {
        Change change{state.target, state.target + 1, false, nullptr, record.sample, record.growth};
        state.target += 1;
        state.raise_streak = 0;
        apply_change(state, tick, change, out);
      }
    }
  }

  if (state.backoff_cancelled) {
    state.backoff_cancelled = false;
    std::string line = fmt::format("back-off cancelled: trouble cleared (running {} target {}; {})", tick.running,
                                   state.target, format_pressure_metrics(sample, false, 0));
    out.stderr_lines.push_back(fmt::format("Velloran: {}\n", line));
    out.changes.push_back(EngineChange{tick.local_time, "cleared", line, state.target, state.target});
    out.events.push_back(nlohmann::ordered_json{{"running", tick.running},
                                                {"target", state.target},
                                                {"mode", "auto"},
                                                {"history", fmt::format("{} at {}", line, tick.local_time)}});
  }
  return out;
}

void apply_governor_actions(App& app, const GovernorActions& actions) {
  RuntimeState& state = *app.state;
  if (actions.target) state.engine_target.store(*actions.target, std::memory_order_release);
  for (const auto& line : actions.stderr_lines) std::fputs(line.c_str(), stderr);
  if (actions.notice) state.last_engine_notice.set(*actions.notice);
  for (const auto& change : actions.changes) {
    {
      // The lock covers only the append, so the file write below does not hold up readers of the
      // history.
      auto lock = state.engine_history.lock();
      state.engine_history.value.push_back(change);
    }
    append_engines_log(state, change.time, change.line);
  }
  for (const auto& payload : actions.events) (void)emit_event(app, Event::engine_count, payload);
  if (actions.notification) send_notification(app, actions.notification->title, actions.notification->body);
}

void governor_thread_main(App& app, std::shared_ptr<std::atomic<bool>> stop, uint64_t ceiling) {
  RuntimeState& state = *app.state;
  platform::Clock& clock = app.platform.clock ? *app.platform.clock : platform::system_clock();
  GovernorState governor = start_governor(ceiling);
  CpuBaseline baseline;
  const int64_t started_ms = clock.now_ms();
  for (;;) {
    if (stop->load(std::memory_order_acquire)) return;
    PressureSample sample = sample_system_pressure(baseline);
    {
      auto lock = state.engine_governor.lock();
      // Published on every tick, in manual mode too, where the governor itself takes no action.
      state.engine_governor.value.latest = sample;
    }
    GovernorTick tick;
    tick.sample = sample;
    tick.monotonic_ms = clock.now_ms();
    // Rounded down to whole seconds: 3999 ms after the start is still second 3.
    tick.now = (tick.monotonic_ms - started_ms) / 1000;
    tick.local_time = local_clock_text();
    tick.completed = state.completed_clips.load(std::memory_order_acquire);
    tick.automatic = state.engines_auto.load(std::memory_order_acquire);
    tick.running = state.running_engines.load(std::memory_order_acquire);
    tick.window_focused = [&app] {
      auto focused = main_window_focused(app);
      return focused.ok() && *focused;  // a failed query counts as not focused
    };
    apply_governor_actions(app, govern_engine_count(governor, tick));
    // Three seconds between ticks, looking at the stop flag at least every 100 ms. The nap waits
    // through the clock's own wait, which a test clock that stands still also lets go of, so a
    // stop is seen even when no time passes.
    const int64_t next_tick = clock.now_ms() + 3000;
    // Local to this tick and notified by nothing here; the wait ends by time or by the clock
    // itself.
    std::mutex nap_mutex;
    std::condition_variable nap;
    for (int64_t now = clock.now_ms(); now < next_tick; now = clock.now_ms()) {
      if (stop->load(std::memory_order_acquire)) return;
      std::unique_lock<std::mutex> lock(nap_mutex);
      // The min keeps the last slice from running past the next tick.
      clock.wait_until(nap, lock, std::min(next_tick, now + 100));
    }
  }
}

}  // namespace vl
