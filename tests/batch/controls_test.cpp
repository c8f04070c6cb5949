// The batch controls against the runtime state: what each command does in each phase, the pin's
// line, skip and include through the queue tables, and the engine groups they signal (real
// processes, each in a group of its own).
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/controls.h"
#include "scripted_runner.h"
#include "core/paths.h"
#include "support/fixtures.h"
#include "support/group_child.h"

namespace {

using nlohmann::json;
using vl::BatchPhase;
using vl::ClipJob;
using vltest::queued_job;

// Only the file and the moment are filled in; the other columns keep their defaults, because
// skipping finds a file's rows by path alone.
vl::MomentResult row_of(const std::string& file, const std::string& moment) {
  vl::MomentResult row;
  row.file = file;
  row.moment = moment;
  return row;
}

// Each test gets its own fixture, with a fresh harness and two real files that form the working
// list. The tests put phases, queues and engines straight into the runtime state and then call a
// command, so no batch runner takes part.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is made canonical before a_ and b_ are built from it, since the tests use those
    // strings both as map keys in the state and as the exact paths expected back in events.
    root_ = *vl::canonical_path(vltest::fresh_dir("controls"));
    a_ = root_ + "/a.mov";
    b_ = root_ + "/b.mov";
    vltest::write_file(a_, "a");
    vltest::write_file(b_, "b");
    state().working_list.set({a_, b_});
  }
  vl::RuntimeState& state() { return *h_.app.state; }
  // The state holds the phase as a small integer, hence the casts here and in phase(). Setting it
  // this way sends no batch-state event, so the events a test counts come from the commands alone.
  void set_phase(BatchPhase phase) { state().batch_phase = static_cast<uint8_t>(phase); }
  BatchPhase phase() { return static_cast<BatchPhase>(state().batch_phase.load()); }
  std::vector<json> events_named(const std::string& name) { return vltest::delivered_events(h_, name); }
  // Turns each job into one short string so that a whole queue, order included, can be compared at
  // once. A panel job of a_ with moment A reads as a_ followed by "+panel:A", and a ramps-only job
  // ends in "+ramps".
  std::vector<std::string> sources(const std::vector<ClipJob>& jobs) {
    std::vector<std::string> out;
    for (const ClipJob& j : jobs) out.push_back(j.source + (j.ramps_only ? "+ramps" : "") + (j.panel_ramp_id ? "+panel" : "") +
                                              (j.moment_label ? ":" + *j.moment_label : ""));
    return out;
  }
  std::vector<std::string> queued() {
    auto q = state().batch_queue.snapshot();
    return sources({q.begin(), q.end()});
  }

  vltest::CallHarness h_;
  std::string root_, a_, b_;
};

// One command given in one phase, with everything it should leave behind.
struct PhaseCase {
  BatchPhase phase;
  std::string command;
  std::string error;          // empty: answered without error
  // The phase after the command, which equals the starting phase when the command is refused or
  // has nothing to do.
  BatchPhase after;
  std::string state_event;    // the batch-state phase sent, empty for none
};

// All six commands are tried in all five phases. Pause acts only on a running batch and resume
// only on a paused one; elsewhere both answer without error and change nothing. Stop leads to
// stopping from every phase and sends its event again even when already there. A pin is refused in
// idle and stopping but still taken in finishing, while skip and include are taken only in running
// and paused.
TEST_F(ControlsTest, PhaseTableDecidesWhatActs) {
  const BatchPhase idle = BatchPhase::idle, running = BatchPhase::running, paused = BatchPhase::paused,
                   stopping = BatchPhase::stopping, finishing = BatchPhase::finishing;
  const std::string pin_refused = "There is no active batch to pin.";
  const std::string closed = "This batch is no longer accepting queue changes.";
  const std::string ended = "This batch has finished; include the clip in a new run.";
  const std::vector<PhaseCase> cases = {
      {idle, "pause_batch", "", idle, ""},           {idle, "resume_batch", "", idle, ""},
      {idle, "stop_batch", "", stopping, "stopping"}, {idle, "pin_batch_engines", pin_refused, idle, ""},
      {idle, "skip_batch_file", closed, idle, ""},   {idle, "include_batch_file", ended, idle, ""},
      {running, "pause_batch", "", paused, "paused"}, {running, "resume_batch", "", running, ""},
      {running, "stop_batch", "", stopping, "stopping"}, {running, "pin_batch_engines", "", running, ""},
      {running, "skip_batch_file", "", running, ""}, {running, "include_batch_file", "", running, ""},
      {paused, "pause_batch", "", paused, ""},       {paused, "resume_batch", "", running, "running"},
      {paused, "stop_batch", "", stopping, "stopping"}, {paused, "pin_batch_engines", "", paused, ""},
      {paused, "skip_batch_file", "", paused, ""},   {paused, "include_batch_file", "", paused, ""},
      {stopping, "pause_batch", "", stopping, ""},   {stopping, "resume_batch", "", stopping, ""},
      {stopping, "stop_batch", "", stopping, "stopping"}, {stopping, "pin_batch_engines", pin_refused, stopping, ""},
      {stopping, "skip_batch_file", closed, stopping, ""}, {stopping, "include_batch_file", ended, stopping, ""},
      {finishing, "pause_batch", "", finishing, ""}, {finishing, "resume_batch", "", finishing, ""},
      {finishing, "stop_batch", "", stopping, "stopping"}, {finishing, "pin_batch_engines", "", finishing, ""},
      {finishing, "skip_batch_file", closed, finishing, ""}, {finishing, "include_batch_file", ended, finishing, ""},
  };
  for (const auto& c : cases) {
    // A new harness for each row keeps the phase, target and recorded events of one row out of the
    // next; of the fixture only the file a_ is used.
    vltest::CallHarness h;
    vl::RuntimeState& s = *h.app.state;
    s.working_list.set({a_});
    s.batch_phase = static_cast<uint8_t>(c.phase);
    // The starting target differs from the pinned count of 5, so a refused pin shows up as a
    // target that is still 3.
    s.engine_target = 3;
    json args = json::object();
    if (c.command == "pin_batch_engines") args["count"] = 5;
    if (c.command == "skip_batch_file" || c.command == "include_batch_file") args["file"] = a_;
    auto answer = h.call(c.command, args);
    const std::string label = c.command + " in phase " + std::to_string(static_cast<int>(c.phase));
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << label << ": " << answer.text;
    } else {
      EXPECT_FALSE(answer.ok) << label;
      EXPECT_EQ(answer.text, c.error) << label;
    }
    EXPECT_EQ(static_cast<BatchPhase>(s.batch_phase.load()), c.after) << label;
    EXPECT_EQ(s.engine_target.load(), c.command == "pin_batch_engines" && c.error.empty() ? 5u : 3u) << label;
    // Pending desktop work is run to the end before the lines are read, as an event still waiting
    // there would be missed.
    h.pump_until([&] { return h.rec().desktop.run_pending() == 0; });
    std::vector<std::string> sent;
    for (auto& e : h.lines_with("event")) {
      if (e["event"] == "batch-state") sent.push_back(e["payload"]["phase"]);
    }
    // The whole list is compared, so an event sent twice fails just like a missing one, and a row
    // without a state event demands that none was sent.
    EXPECT_EQ(sent, c.state_event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.state_event})
        << label;
  }
}

TEST_F(ControlsTest, PinClampsSwapsTheTargetAndWritesItsLine) {
  // The folder has to be there before the pins, because their log lines are read back from
  // engines.log inside it.
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", root_ + "/Job/data"}).status, 0);
  state().output_folder.set(root_ + "/Job");
  set_phase(BatchPhase::running);
  state().engine_target = 2;
  state().running_engines = 2;
  // No governor sample yet: the pin takes a fresh one.
  ASSERT_TRUE(h_.call("pin_batch_engines", {{"count", 12}}).ok);
  // The target is kept between 1 and 8: a count of 12 becomes 8, and the 0 below becomes 1.
  EXPECT_EQ(state().engine_target.load(), 8u);
  // A pin also switches the automatic engine count off, which is why the events below carry the
  // mode "manual".
  EXPECT_FALSE(state().engines_auto.load());
  ASSERT_TRUE(h_.call("pin_batch_engines", {{"count", 0}}).ok);
  EXPECT_EQ(state().engine_target.load(), 1u);

  auto counts = events_named("engine-count");
  ASSERT_EQ(counts.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& line : h_.raw_lines()) {
    // The raw line is parsed again as ordered_json because plain json sorts its keys and would
    // lose the order they were sent in. With exceptions off, a line that is not JSON gives a
    // discarded value, which the object check then passes over.
    auto note = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!note.is_object() || note.value("event", "") != "engine-count") continue;
    for (auto& [k, v] : note["payload"].items()) keys.push_back(k);
    break;
  }
  // This is the order in the sent text itself; sorted by name, "from" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "target", "mode", "from", "history", "pinned"}));
  EXPECT_EQ(counts[0]["target"], 8);
  EXPECT_EQ(counts[0]["from"], 2);
  EXPECT_EQ(counts[0]["mode"], "manual");
  EXPECT_EQ(counts[0]["pinned"], true);
  EXPECT_EQ(counts[1]["target"], 1);
  // The second change starts from 8, the clamped target, and not from the 12 that was asked for.
  EXPECT_EQ(counts[1]["from"], 8);
  // The log line names the pressure, swap and thermal readings, so it matches only if the pin had
  // a sample to write. The readings differ between machines and are left open.
  const std::regex line(R"(engines: running 2 target 8 → 1 \(pinned; pressure=\S+ swap=\S+ .* thermal=\S+\))");
  EXPECT_TRUE(std::regex_match(counts[1]["history"].get<std::string>(),
                               std::regex(R"(engines: running 2 target 8 → 1 \(pinned; .*\) at \d\d:\d\d)")))
      << counts[1]["history"];

  auto log = vltest::split_lines(vltest::read_file(root_ + "/Job/data/engines.log"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(std::regex_match(log[0], std::regex(R"(\d\d:\d\d · engines: running 2 target 2 → 8 \(pinned; .*\))"))) << log[0];
  // The time prefix is cut off before matching. The separator is four bytes long, not three, since
  // the middle dot takes two bytes in UTF-8.
  EXPECT_TRUE(std::regex_match(log[1].substr(log[1].find(" · ") + 4), line)) << log[1];
  auto history = state().engine_history.snapshot();
  // Changes are appended, so the entry at index 1 is the later pin, from 8 to 1.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].cause, "pinned");
  EXPECT_EQ(history[1].from, 8u);
  EXPECT_EQ(history[1].to, 1u);
  // A missing notice becomes an empty text, which fails the match instead of throwing.
  EXPECT_TRUE(std::regex_match(state().last_engine_notice.snapshot().value_or(""),
                               std::regex(R"(Pinned 8 → 1 at \d\d:\d\d: manual override for this batch\.)")));
}

TEST_F(ControlsTest, SkipTakesTheFilesJobsAndIncludePutsThemBack) {
  set_phase(BatchPhase::running);
  // Three queued jobs belong to a_, but the last was asked for by a panel. Skipping takes the
  // first two and leaves the panel's job in its place.
  state().batch_queue.set({queued_job(a_, "A"), queued_job(b_, std::nullopt), queued_job(a_, "B"), queued_job(a_, "A", false, "p1")});
  state().deferred_ramps.set({queued_job(a_, std::nullopt, true), queued_job(b_, std::nullopt, true)});
  // The third row spells the path of a_ with a double slash. It must go as well, so rows are
  // matched by the path they mean and not by the exact text.
  state().moment_results.value = std::vector<vl::MomentResult>{row_of(a_, "A"), row_of(b_, "A"), row_of(root_ + "//a.mov", "B")};
  state().staged_results.value[a_] = {row_of(a_, "A")};
  state().batch_total = 4;
  state().batch_completed = 1;

  auto skipped = h_.call("skip_batch_file", {{"file", a_}});
  ASSERT_TRUE(skipped.ok) << skipped.text;
  // The two jobs taken from the queue count as done, 1 + 2 = 3, so the batch can still reach its
  // total of 4. The deferred ramps job adds nothing.
  EXPECT_EQ(skipped.text, R"({"completed":3,"total":4,"active":false})");
  EXPECT_EQ(queued(), (std::vector<std::string>{b_, a_ + "+panel:A"}));
  EXPECT_EQ(sources(state().deferred_ramps.snapshot()), (std::vector<std::string>{b_ + "+ramps"}));
  EXPECT_EQ(sources(state().queue_skipped.snapshot().at(a_)),
            (std::vector<std::string>{a_ + ":A", a_ + ":B", a_ + "+ramps"}));
  auto tally = state().file_queue_state.snapshot().at(a_);
  // The first number counts clip jobs and the second ramps jobs. Two and one were skipped, but
  // only the two clip jobs were credited to the completed count, and that credit is what an
  // include has to take back.
  EXPECT_EQ(tally.skipped, (std::array<uint64_t, 2>{2, 1}));
  EXPECT_EQ(tally.credited, (std::array<uint64_t, 2>{2, 0}));
  EXPECT_EQ(state().moment_results.value.size(), 1u);
  EXPECT_EQ(state().moment_results.value.rows()[0].file, b_);
  // The entry for the file stays in the map with no rows; at() would throw if the key were gone.
  EXPECT_TRUE(state().staged_results.value.at(a_).empty());
  EXPECT_EQ(events_named("job-skipped"), (std::vector<json>{{{"file", a_}, {"completed", 3}, {"total", 4}}}));

  auto included = h_.call("include_batch_file", {{"file", a_}});
  ASSERT_TRUE(included.ok) << included.text;
  // The credit of two is taken back, 3 - 2 = 1, and the total stays at 4 because these jobs never
  // left it.
  EXPECT_EQ(included.text, R"({"completed":1,"total":4,"active":false})");
  // The clip jobs return to the front of the queue in their old order, while the ramps job goes to
  // the end of the deferred list, behind that of b_.
  EXPECT_EQ(queued(), (std::vector<std::string>{a_ + ":A", a_ + ":B", b_, a_ + "+panel:A"}));
  EXPECT_EQ(sources(state().deferred_ramps.snapshot()), (std::vector<std::string>{b_ + "+ramps", a_ + "+ramps"}));
  EXPECT_TRUE(state().skipped_files.snapshot().empty());
  EXPECT_EQ(state().file_queue_state.snapshot().count(a_), 0u);
  EXPECT_EQ(events_named("job-included"), (std::vector<json>{{{"file", a_}, {"completed", 1}, {"total", 4}}}));

  // A file with nothing queued is still recorded, without job-skipped; one outside the list is refused.
  state().batch_queue.set({});
  state().deferred_ramps.set({});
  ASSERT_TRUE(h_.call("skip_batch_file", {{"file", b_}}).ok);
  EXPECT_EQ(state().skipped_files.snapshot().count(b_), 1u);
  // The single event counted here is the earlier one for a_, as the harness keeps what it has
  // recorded.
  EXPECT_EQ(events_named("job-skipped").size(), 1u);
  // This file exists but is not listed, and the next one is not on disk at all, so each gets its
  // own refusal.
  vltest::write_file(root_ + "/c.mov", "c");
  EXPECT_EQ(h_.call("skip_batch_file", {{"file", root_ + "/c.mov"}}).text, "Source is not part of the current working list.");
  EXPECT_EQ(h_.call("include_batch_file", {{"file", root_ + "/gone.mov"}}).text, "Source no longer exists.");
}

TEST_F(ControlsTest, IncludeInTheRampsPassCarriesTheSkippedCountsBack) {
  set_phase(BatchPhase::paused);
  // In the ramps pass the counters cover ramps jobs, so an include must settle them differently
  // from the clip pass.
  state().ramps_pass = 1;
  state().batch_total = 2;
  state().batch_completed = 2;
  vl::SkipTally tally;
  // The carried counts go back into the total, 2 + 3 + 1 = 6, and the one credited ramps job comes
  // off the completed count, 2 - 1 = 1.
  tally.carried = {3, 1};
  tally.credited = {0, 1};
  state().file_queue_state.value[a_] = tally;
  state().queue_skipped.value[a_] = {queued_job(a_, std::nullopt, true)};
  auto included = h_.call("include_batch_file", {{"file", a_}});
  ASSERT_TRUE(included.ok) << included.text;
  EXPECT_EQ(included.text, R"({"completed":1,"total":6,"active":false})");
  // The ramps job goes into the live queue here, not into the deferred list, because the pass that
  // runs such jobs is already under way.
  EXPECT_EQ(queued(), (std::vector<std::string>{a_ + "+ramps"}));
}

TEST_F(ControlsTest, SkipKillsOnlyTheFilesOwnEngineAndPauseSignalsEveryEngine) {
  vltest::GroupChild engine_a, engine_b, panel_c;
  const std::string c = root_ + "/c.mov";
  vltest::write_file(c, "c");
  state().working_list.set({a_, b_, c});
  set_phase(BatchPhase::running);
  // Engines are registered by source path with their process id, and the optional second field
  // marks an engine that works for a panel ramp.
  state().engine_children.value[a_] = vl::EngineChild{engine_a.pid, std::nullopt};
  state().engine_children.value[b_] = vl::EngineChild{engine_b.pid, std::nullopt};
  state().engine_children.value[c] = vl::EngineChild{panel_c.pid, std::string("p1")};
  state().batch_jobs.value = {vl::RunningKey{a_, std::nullopt}, vl::RunningKey{b_, std::nullopt},
                              vl::RunningKey{c, std::string("p1")}};

  // Nothing was queued, so both counts stay 0; active is true because a job of this file is still
  // running.
  EXPECT_EQ(h_.call("skip_batch_file", {{"file", a_}}).text, R"({"completed":0,"total":0,"active":true})");
  EXPECT_EQ(engine_a.ended_by(), SIGTERM);
  EXPECT_TRUE(engine_b.alive());
  EXPECT_EQ(state().skip_killed.snapshot().count(a_), 1u);
  // Until the runner winds the killed engine up, a take-back reports it as active.
  EXPECT_EQ(h_.call("include_batch_file", {{"file", a_}}).text, R"({"completed":0,"total":0,"active":true})");
  // Only a panel ramp job runs for c: nothing of it is skipped or killed.
  EXPECT_EQ(h_.call("skip_batch_file", {{"file", c}}).text, R"({"completed":0,"total":0,"active":false})");
  EXPECT_TRUE(panel_c.alive());

  ASSERT_TRUE(h_.call("pause_batch", json::object()).ok);
  EXPECT_EQ(engine_b.ended_by(), SIGTERM);
  // Unlike the skip above, a pause ends the panel's engine too.
  EXPECT_EQ(panel_c.ended_by(), SIGTERM);
  EXPECT_EQ(state().engine_children.snapshot().size(), 3u);  // the clip tasks clean the registry up
  EXPECT_EQ(events_named("batch-state"), (std::vector<json>{{{"phase", "paused"}}}));
}

TEST_F(ControlsTest, StopDrainsTheQueueSettlesQueuedPanelJobsAndSignalsTheEngines) {
  vltest::GroupChild engine;
  {
    // The lock is held only for this inner block. It must be released before stop_batch is called,
    // since that command changes the same list.
    auto lock = state().panel_state.ramp_jobs.lock();
    for (const char* id : {"p1", "p2", "p3"}) {
      vl::PanelRampJob job;
      job.id = id;
      state().panel_state.ramp_jobs.value.push_back(job);
    }
  }
  set_phase(BatchPhase::paused);
  // Panel jobs p2 and p1 wait in the queue and p3 does not, which decides below which of them are
  // settled.
  state().batch_queue.set({queued_job(a_, "A", false, "p2"), queued_job(b_, std::nullopt), queued_job(a_, std::nullopt, true, "p1")});
  state().deferred_ramps.set({queued_job(b_, std::nullopt, true)});
  state().engine_children.value[b_] = vl::EngineChild{engine.pid, std::nullopt};
  ASSERT_TRUE(h_.call("stop_batch", json::object()).ok);
  EXPECT_EQ(phase(), BatchPhase::stopping);
  EXPECT_TRUE(queued().empty());
  // Stopping empties the queue but leaves the deferred ramps jobs where they are.
  EXPECT_EQ(sources(state().deferred_ramps.snapshot()), (std::vector<std::string>{b_ + "+ramps"}));
  EXPECT_EQ(engine.ended_by(), SIGTERM);
  auto jobs = state().panel_state.ramp_jobs.snapshot();
  // p1 and p2 lost their queued jobs and could no longer finish, so they are marked failed with a
  // reason. p3 had nothing in the queue and keeps its status.
  for (size_t i : {0, 1}) {
    EXPECT_EQ(jobs[i].status, "failed") << jobs[i].id;
    EXPECT_EQ(jobs[i].error, "The app batch was stopped before this panel ramp could render.") << jobs[i].id;
  }
  EXPECT_EQ(jobs[2].status, "queued");
  EXPECT_EQ(events_named("batch-state"), (std::vector<json>{{{"phase", "stopping"}}}));
}

}  // namespace
