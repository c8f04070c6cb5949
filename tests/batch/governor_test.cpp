// The engine-count governor replayed tick by tick through the test driver, its metrics text,
// and its thread and window-focus query in process.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/call_harness.h"
#include "core/user_notice.h"
#include "batch/governor.h"
#include "support/driver.h"

namespace {

using nlohmann::json;

constexpr uint64_t MiB = 1048576;

// A tick every 3 s from `at`, each with one more completed clip unless `completions` says otherwise.
struct TickReading {
  json pressure = 1;
  json swap = 0;
  json cpu = json{{"idle", 40}};
  int thermal = 0;
};

json ticks(const std::vector<TickReading>& readings, int64_t first_at = 0, bool complete_each = true,
           uint64_t completed_before = 0) {
  json out = json::array();
  uint64_t completed = completed_before;
  for (size_t i = 0; i < readings.size(); ++i) {
    if (complete_each) ++completed;
    out.push_back({{"at", first_at + static_cast<int64_t>(i) * 3},
                   {"completed", completed},
                   {"pressure", readings[i].pressure},
                   {"swapUsed", readings[i].swap},
                   {"cpu", readings[i].cpu},
                   {"thermal", readings[i].thermal}});
  }
  return out;
}

json replay(vltest::Driver& driver, uint64_t ceiling, const json& tick_list, bool focused = false) {
  auto answer = driver.fn("governor_replay", {{"ceiling", ceiling},
                                              {"auto", true},
                                              {"running", 2},
                                              {"windowFocused", focused},
                                              {"startClock", "10:00"},
                                              {"ticks", tick_list}});
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

std::vector<TickReading> repeat(const TickReading& reading, size_t n) { return std::vector<TickReading>(n, reading); }

class Governor : public testing::Test {
 protected:
  static void SetUpTestSuite() { driver_ = new vltest::Driver(); }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
  }
  static vltest::Driver* driver_;
};
vltest::Driver* Governor::driver_ = nullptr;

TEST_F(Governor, PressureWarningCutsOneStepPerClipDownToHalfTheCeiling) {
  json r = replay(*driver_, 8, ticks(repeat({.pressure = 2}, 6)));
  EXPECT_EQ(r["targets"], json({7, 6, 5, 4, 4, 4}));
  ASSERT_EQ(r["events"].size(), 4u);
  std::string line = "engines: running 2 target 8 → 7 (pressure=2 swap=+0MB idle=40% thermal=Nominal)";
  EXPECT_EQ(r["events"][0].dump(),
            json::parse(R"({"running":2,"target":7,"mode":"auto","from":8,"cause":"memory","history":")" + line +
                        R"( at 10:00","message":"Engines reduced 8 → 7: memory is running low. Closing other apps lets the batch finish sooner.","alert":false,"recovered":false})")
                .dump());
  EXPECT_EQ(r["stderr"][0], "Velloran: " + line);
  EXPECT_EQ(r["enginesLog"][0], "10:00 · " + line);
  EXPECT_EQ(r["enginesLog"][3], "10:00 · engines: running 2 target 5 → 4 (pressure=2 swap=+0MB idle=40% thermal=Nominal)");
  EXPECT_EQ(r["notifications"], json::array());
  EXPECT_EQ(r["notice"], "Reduced 5 → 4 at 10:00: memory pressure warning; swap flat; CPU idle 40 %.");
}

// Critical pressure, heat and swap growth may go down to one engine; the floor of a warning is
// half the ceiling rounded up, never below 2, and never above the ceiling.
TEST_F(Governor, FloorsPerCauseAndCeiling) {
  struct Case {
    const char* name;
    uint64_t ceiling;
    std::vector<TickReading> readings;
    json targets;
  } cases[] = {
      {"critical", 8, repeat({.pressure = 4}, 9), {7, 6, 5, 4, 3, 2, 1, 1, 1}},
      {"heat", 3, repeat({.thermal = 2}, 3), {2, 1, 1}},
      {"thermal critical", 2, repeat({.thermal = 3}, 2), {1, 1}},
      {"fair is no trouble", 2, repeat({.thermal = 1}, 2), {2, 2}},
      {"warning at ceiling 3", 3, repeat({.pressure = 2}, 3), {2, 2, 2}},
      {"warning at ceiling 5", 5, repeat({.pressure = 2}, 4), {4, 3, 3, 3}},
      {"ceiling 1", 1, repeat({.pressure = 4}, 2), {1, 1}},
      {"ceiling above 8 is 8", 12, repeat({.pressure = 2}, 1), {7}},
  };
  for (const auto& c : cases) {
    json r = replay(*driver_, c.ceiling, ticks(c.readings));
    EXPECT_EQ(r["targets"], c.targets) << c.name;
  }
}

TEST_F(Governor, SwapGrowthOverThreeReadingsIsMemoryTrouble) {
  // 0, 300 MiB, 700 MiB: growth over the three readings is 700 MiB, more than 512 MiB.
  json list = ticks({{.swap = 0}, {.swap = 300 * MiB}, {.swap = 700 * MiB}}, 0, false);
  list[2]["completed"] = 1;
  json r = replay(*driver_, 2, list);
  EXPECT_EQ(r["targets"], json({2, 2, 1}));
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["message"],
            "Engines reduced 2 → 1: memory is running low (swap growing). Closing other apps lets the batch finish "
            "sooner.");
  EXPECT_EQ(r["stderr"][0], "Velloran: engines: running 2 target 2 → 1 (pressure=1 swap=+700MB idle=40% thermal=Nominal)");
  EXPECT_EQ(r["notice"], "Reduced 2 → 1 at 10:00: memory use was growing; swap grew 0.7 GB; CPU idle 40 %.");
  // The same growth under a pressure warning still has no floor of 2.
  list[2]["pressure"] = 2;
  EXPECT_EQ(replay(*driver_, 2, list)["targets"], json({2, 2, 1}));
}

TEST_F(Governor, TroubleWaitsForAClipAndClearsAfterTwoCalmTicks) {
  // No clip finishes: no change, and two calm ticks cancel the back-off.
  json r = replay(*driver_, 8, ticks({{.pressure = 2}, {}, {}}, 0, false));
  EXPECT_EQ(r["targets"], json({8, 8, 8}));
  std::string line =
      "back-off cancelled: trouble cleared (running 2 target 8; pressure=1 swap=0.0MB idle=40% thermal=Nominal)";
  EXPECT_EQ(r["stderr"], json({"Velloran: " + line}));
  EXPECT_EQ(r["enginesLog"], json({"10:00 · " + line}));
  EXPECT_EQ(r["events"], json({{{"running", 2}, {"target", 8}, {"mode", "auto"}, {"history", line + " at 10:00"}}}));
  EXPECT_EQ(r["notice"], nullptr);

  // One trouble tick, then a clip finishes on a calm tick: one cut, from the trouble's sample.
  json once = ticks({{.pressure = 2}, {}}, 0, false);
  once[1]["completed"] = 1;
  r = replay(*driver_, 8, once);
  EXPECT_EQ(r["targets"], json({8, 7}));
  EXPECT_EQ(r["stderr"], json({"Velloran: engines: running 2 target 8 → 7 (pressure=2 swap=+0MB idle=40% thermal=Nominal)"}));

  // Two clips finishing within one tick still make one change.
  json two = ticks({{.pressure = 2}}, 0, false);
  two[0]["completed"] = 2;
  EXPECT_EQ(replay(*driver_, 8, two)["targets"], json({7}));

  // A trouble record 31 s old is dropped at the next decision instead of cutting.
  json old = ticks({{.pressure = 2}}, 0, false);
  old.push_back(ticks({TickReading{}}, 31)[0]);
  r = replay(*driver_, 8, old);
  EXPECT_EQ(r["targets"], json({8, 8}));
  EXPECT_EQ(r["stderr"].size(), 1u);
  EXPECT_NE(r["stderr"][0].get<std::string>().find("back-off cancelled"), std::string::npos);
}

TEST_F(Governor, RaisesOnlySixtySecondsAfterACutAndAfterTwoQualifyingTicks) {
  // 4 → 3 at 0 s notifies; calm ticks every 3 s; the first qualifying tick is at 60 s, the
  // second at 63 s raises 3 → 4, which is a recovery.
  std::vector<TickReading> readings = {{.pressure = 2}};
  for (int i = 0; i < 21; ++i) readings.push_back({});
  json r = replay(*driver_, 4, ticks(readings));
  json expected = json::array({3});
  for (int i = 0; i < 20; ++i) expected.push_back(3);
  expected.push_back(4);
  EXPECT_EQ(r["targets"], expected);
  ASSERT_EQ(r["events"].size(), 2u);
  EXPECT_EQ(r["events"][0]["alert"], true);
  EXPECT_EQ(r["events"][1]["from"], 3);
  EXPECT_EQ(r["events"][1]["target"], 4);
  EXPECT_EQ(r["events"][1]["cause"], "room");
  EXPECT_EQ(r["events"][1]["message"], nullptr);
  EXPECT_EQ(r["events"][1]["alert"], false);
  EXPECT_EQ(r["events"][1]["recovered"], true);
  EXPECT_EQ(r["notice"], "Raised 3 → 4 at 10:01: more room was available; CPU idle 40 %.");
  EXPECT_EQ(r["notifications"],
            json({{{"title", "Velloran — engines reduced"},
                   {"body", "Engines reduced 4 → 3: memory is running low. Closing other apps lets the batch finish "
                            "sooner."}}}));

  // Low idle time, growing swap and a busy CPU keep the count where it is.
  for (const TickReading& calm_but : {TickReading{.cpu = json{{"idle", 15}}}, TickReading{.pressure = 2}}) {
    std::vector<TickReading> blocked = {{.thermal = 2}};
    for (int i = 0; i < 24; ++i) blocked.push_back(calm_but);
    json targets = replay(*driver_, 2, ticks(blocked))["targets"];
    EXPECT_EQ(targets.back(), 1) << calm_but.cpu.dump() << calm_but.pressure;
  }
  // A load average, warming up or unavailable CPU reading does not block a raise.
  for (const json& cpu : {json{{"load", 7.5}}, json("warming-up"), json("unavailable")}) {
    std::vector<TickReading> other = {{.thermal = 2}};
    for (int i = 0; i < 22; ++i) other.push_back({.cpu = cpu});
    EXPECT_EQ(replay(*driver_, 2, ticks(other))["targets"].back(), 2) << cpu;
  }
}

TEST_F(Governor, UnknownReadingsAndTheFirstKnownSwapNeverQualify) {
  // Cut 2 → 1 by heat at 0 s; from 60 s: unknown swap (history restarts), a first known reading
  // (no previous one), unknown pressure, then two qualifying ticks.
  std::vector<TickReading> readings = {{.swap = nullptr}, {}, {.pressure = nullptr}, {}, {}};
  json list = ticks({{.thermal = 2}}, 0);
  for (const auto& t : ticks(readings, 60, true, 1)) list.push_back(t);
  json r = replay(*driver_, 2, list);
  EXPECT_EQ(r["targets"], json({1, 1, 1, 1, 1, 2}));

  // Swap growing by a byte between readings blocks the raise as well.
  std::vector<TickReading> growing = {{.thermal = 2}};
  for (uint64_t i = 0; i < 25; ++i) growing.push_back({.swap = i});
  EXPECT_EQ(replay(*driver_, 2, ticks(growing))["targets"].back(), 1);
}

TEST_F(Governor, NotifiesAtMostOncePerMinuteAndNotWhileFocused) {
  json list = ticks(repeat({.pressure = 4}, 7));  // 8 → 1, reaching 3 at 12 s and 2 at 15 s
  json r = replay(*driver_, 8, list);
  std::vector<bool> alerts;
  for (const auto& e : r["events"]) alerts.push_back(e["alert"]);
  EXPECT_EQ(alerts, std::vector<bool>({false, false, false, false, true, false, false}));
  EXPECT_EQ(r["notifications"].size(), 1u);
  EXPECT_EQ(r["notifications"][0]["body"],
            "Engines reduced 4 → 3: memory is running low. Closing other apps lets the batch finish sooner.");

  // Focused: no notification, but the event still alerts and the 60 s window still starts.
  r = replay(*driver_, 8, list, true);
  EXPECT_EQ(r["notifications"], json::array());
  EXPECT_EQ(r["events"][4]["alert"], true);
  EXPECT_EQ(r["events"][5]["alert"], false);

  // 60 s or more after the last notification, a cut to 3 notifies again: 4 → 3 at 0 s, back
  // to 4 at 63 s, 4 → 3 at 66 s.
  std::vector<TickReading> readings = {{.pressure = 4}};
  for (int i = 0; i < 21; ++i) readings.push_back({});
  readings.push_back({.pressure = 4});
  r = replay(*driver_, 4, ticks(readings));
  EXPECT_EQ(r["targets"].back(), 3);
  ASSERT_EQ(r["events"].size(), 3u);
  EXPECT_EQ(r["events"][2]["alert"], true);
  EXPECT_EQ(r["notifications"].size(), 2u);
}

// The event as the page receives it: keys in their fixed order.
TEST(GovernorTick, EventKeysInOrder) {
  vl::GovernorState state = vl::start_governor(8);
  vl::GovernorTick tick;
  tick.sample.swap_known = true;
  tick.sample.pressure_known = true;
  tick.sample.pressure_level = 2;
  tick.sample.cpu = {vl::CpuReading::Kind::IdlePercent, 40};
  tick.sample.thermal = 0;
  tick.local_time = "10:00";
  tick.completed = 1;
  tick.running = 2;
  vl::GovernorActions actions = vl::govern_engine_count(state, tick);
  ASSERT_EQ(actions.events.size(), 1u);
  EXPECT_EQ(actions.events[0].dump(),
            R"({"running":2,"target":7,"mode":"auto","from":8,"cause":"memory","history":"engines: running 2 target 8 → 7 )"
            R"((pressure=2 swap=+0MB idle=40% thermal=Nominal) at 10:00","message":"Engines reduced 8 → 7: memory is )"
            R"(running low. Closing other apps lets the batch finish sooner.","alert":false,"recovered":false})");
  EXPECT_EQ(actions.target, 7u);
  EXPECT_EQ(actions.changes, (std::vector<vl::EngineChange>{{"10:00", "memory",
      "engines: running 2 target 8 → 7 (pressure=2 swap=+0MB idle=40% thermal=Nominal)", 8, 7}}));
}

TEST_F(Governor, ManualModeDecidesNothing) {
  auto answer = driver_->fn("governor_replay", {{"ceiling", 8}, {"auto", false}, {"running", 2}, {"startClock", "23:59"},
                                                {"ticks", ticks(repeat({.pressure = 4}, 3))}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["targets"], json({8, 8, 8}));
  EXPECT_EQ(answer.value["events"], json::array());
}

TEST_F(Governor, PressureMetricsText) {
  struct Case {
    json sample;
    bool with_growth;
    uint64_t growth;
    std::string text;
  } cases[] = {
      {{{"pressure", nullptr}, {"swapUsed", nullptr}, {"cpu", "unavailable"}, {"thermal", 4}}, false, 0,
       "pressure=n/a swap=n/a cpu=unavailable thermal=Unavailable"},
      {{{"pressure", 1}, {"swapUsed", 3 * MiB / 2}, {"cpu", {{"load", 1.234}}}, {"thermal", 1}}, false, 0,
       "pressure=1 swap=1.5MB load=1.23 thermal=Fair"},
      {{{"pressure", 4}, {"swapUsed", nullptr}, {"cpu", {{"idle", 40.6}}}, {"thermal", 3}}, true, 2 * MiB - 1,
       "pressure=4 swap=+1MB idle=41% thermal=Critical"},
      {{{"pressure", 2}, {"swapUsed", 0}, {"cpu", "warming-up"}, {"thermal", 2}}, true, 0,
       "pressure=2 swap=+0MB cpu=warming-up thermal=Serious"},
  };
  for (const auto& c : cases) {
    auto answer = driver_->fn("format_pressure_metrics", {{"sample", c.sample}, {"withGrowth", c.with_growth}, {"growth", c.growth}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, c.text);
  }
}

TEST_F(Governor, SamplesThisMachine) {
  auto first = driver_->fn("sample_system_pressure");
  ASSERT_TRUE(first.ok) << first.error;
  auto second = driver_->fn("sample_system_pressure");
  ASSERT_TRUE(second.ok) << second.error;
  // The second sample has a baseline; /proc/stat and /proc/meminfo are always readable here.
  EXPECT_TRUE(second.value["cpu"].is_object() || second.value["cpu"] == "warming-up") << second.value;
  EXPECT_TRUE(second.value["swapUsed"].is_number_unsigned()) << second.value;
  EXPECT_LE(second.value["thermal"].get<int>(), 4);
}

// The thread in process: it samples, leaves a manual batch's target alone and ends when asked.
TEST(GovernorThread, SamplesUntilStopped) {
  vltest::CallHarness h;
  h.app.platform.clock = &vl::platform::system_clock();
  h.app.state->engines_auto.store(false);
  h.app.state->engine_target.store(5);

  auto stop = std::make_shared<std::atomic<bool>>(true);
  vl::governor_thread_main(h.app, stop, 8);  // already stopped: returns before sampling
  EXPECT_FALSE(h.app.state->engine_governor.snapshot().latest.has_value());

  stop->store(false);
  std::thread thread([&] { vl::governor_thread_main(h.app, stop, 8); });
  auto sampled = [&] { return h.app.state->engine_governor.snapshot().latest.has_value(); };
  while (!sampled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop->store(true);
  thread.join();
  EXPECT_EQ(h.app.state->engine_target.load(), 5u);
  EXPECT_TRUE(h.app.state->engine_history.snapshot().empty());
}

TEST(GovernorThread, FocusQueryIsAnsweredOnTheMainThread) {
  vltest::CallHarness h;
  auto ask = [&] {
    auto answer = std::async(std::launch::async, [&] { return vl::main_window_focused(h.app); });
    h.pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto focused = answer.get();
    EXPECT_TRUE(focused.ok()) << focused.error();
    return focused.ok() && *focused;
  };
  EXPECT_FALSE(ask());
  h.rec().desktop.show_window();
  h.rec().desktop.focus_window();
  EXPECT_TRUE(ask());
}

}  // namespace
