// Manual renders that jump the queue: the subfolder guard, what a request supersedes, the job it
// queues and where, the counters, and the two races it must win (a stop between its checks, the
// runner's end while it probes). The probe of the racing requests waits on a FIFO the test opens,
// so every ordering is decided by the test.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/controls.h"
#include "batch/priority.h"
#include "scripted_runner.h"
#include "core/paths.h"
#include "support/batch_fixtures.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vl::BatchPhase;
using vl::ClipJob;
using vltest::queued_job;

ClipJob ramp_request(const std::string& source, const std::string& label, const std::string& pace) {
  ClipJob job = queued_job(source, label);
  job.ramp_request = true;
  job.settings = vl::default_batch_settings();
  job.settings->ramps = {"easein"};
  job.settings->ramp_pace = pace;
  return job;
}

// Turns each job into one string, so a single comparison checks which jobs are left, their order
// and their kind: a ramps-only panel job of moment A reads "/f/a.mov:A+ramps+panel". An absent
// label adds nothing, while an empty one leaves a bare colon.
std::vector<std::string> described(const std::deque<ClipJob>& jobs) {
  std::vector<std::string> out;
  for (const ClipJob& j : jobs) {
    out.push_back(j.source + (j.moment_label ? ":" + *j.moment_label : "") + (j.ramps_only ? "+ramps" : "") +
                  (j.panel_ramp_id ? "+panel" : "") + (j.settings ? "+own" : ""));
  }
  return out;
}

// The guard judges the text by its components and does not resolve it: "A/../B" is refused
// although it would end inside the job, while "..x" and "a.." are ordinary names. Empty text is
// accepted, an absolute path is not.
TEST(PriorityRerun, RelativeDirMustStayInsideTheJob) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"A001", true},        {"A001/B/C", true}, {"./A001", true},   {"A001//B", true},
      {"A001/./B/", true}, {".", true},           {"..x/y", true},    {"a..", true},      {"/A001", false},
      {"/", false},        {"..", false},         {"../x", false},    {"A/../B", false},  {"A/..", false},
      {"A/../../..", false}, {"//A", false},
  };
  for (const auto& [dir, inside] : cases) EXPECT_EQ(vl::relative_dir_stays_inside(dir), inside) << dir;
}

TEST(PriorityRerun, SupersedesQueuedJobsOfTheSameMomentAndEveryRampsOnlyJob) {
  ClipJob incoming = queued_job("/f/a.mov", "A");
  std::deque<ClipJob> queue = {queued_job("/f/a.mov", "A"),          queued_job("/f/a.mov", "B"),
                               queued_job("/f//a.mov", std::nullopt, true), queued_job("/f/a.mov", "A", false, "p1"),
                               queued_job("/f/a.mov", "A", true, "p2"), queued_job("/f/b.mov", "A"),
                               queued_job("/f/a.mov", std::nullopt)};
  // The two removed are the job of moment A and the ramps-only one, which matches although its
  // path has a doubled separator and it has no label. Jobs with a panel ramp stay even when the
  // label matches, as do moment B, the other file and the job without a label.
  EXPECT_EQ(vl::supersede_queued_jobs(queue, incoming), 2u);
  EXPECT_EQ(described(queue), (std::vector<std::string>{"/f/a.mov:B", "/f/a.mov:A+panel", "/f/a.mov:A+ramps+panel",
                                                        "/f/b.mov:A", "/f/a.mov"}));
  // An absent label and an empty one are the same moment.
  EXPECT_EQ(vl::supersede_queued_jobs(queue, queued_job("/f/a.mov", "")), 1u);

  // Two ramp requests of one moment at different paces are both kept; at the same pace, replaced.
  std::deque<ClipJob> ramps = {ramp_request("/f/a.mov", "A", "slow")};
  // The call removes jobs but does not queue the incoming one, which is why the slow request is
  // still there for the next line to replace.
  EXPECT_EQ(vl::supersede_queued_jobs(ramps, ramp_request("/f/a.mov", "A", "fast")), 0u);
  EXPECT_EQ(vl::supersede_queued_jobs(ramps, ramp_request("/f/a.mov", "A", "slow")), 1u);
  // A different pace protects a queued ramp request only from another request with ramps: this one
  // has none and replaces the slow one although its own pace is fast.
  ClipJob no_ramps = ramp_request("/f/a.mov", "A", "fast");
  no_ramps.settings->ramps.clear();
  ramps = {ramp_request("/f/a.mov", "A", "slow")};
  EXPECT_EQ(vl::supersede_queued_jobs(ramps, no_ramps), 1u);
}

// A running batch's record with a real clip in the working list and the staged probe.
class PriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *vl::canonical_path(vltest::fresh_dir("priority"));
    clip_ = root_ + "/clip.mov";
    ASSERT_EQ(vltest::run_process("cp", {vltest::shoot_clip(), clip_}).status, 0);
    other_ = root_ + "/other.mov";
    // This file exists and is in the working list but holds no video, which is what the
    // unreadable-file refusal needs.
    vltest::write_file(other_, "x");
    prepare(state(), vltest::stage_dir() + "/vl-probe");
  }
  void prepare(vl::RuntimeState& s, const std::string& probe) {
    s.working_list.set({clip_, other_});
    s.batch_tools.set(vl::ToolPaths{vltest::staged_exe(), "/bin/true", "/bin/true", probe});
    // These values differ from the ones request() sends, so a job's settings show whether each
    // came from the batch or from the request.
    vl::BatchSettings settings = vl::default_batch_settings();
    settings.ramp_pace = "medium";
    settings.output_mode = "xml";
    settings.ramps = {"easein"};
    s.batch_settings.set(settings);
    s.batch_phase = static_cast<uint8_t>(BatchPhase::running);
  }
  vl::RuntimeState& state() { return *h_.app.state; }
  // Keys in extra replace the defaults or are added to them, so a case names just what differs;
  // outputMode, for one, is absent unless given.
  json request(const std::string& file, const std::string& moment, json extra = json::object()) {
    json r = {{"file", file},          {"moment", moment},    {"inS", 1.0},
              {"outS", 3.5},           {"relativeDir", "A001"}, {"ramps", {"easein", "easeout"}},
              {"rampPace", "slow"},    {"forceStabilize", true}};
    r.update(extra);
    return r;
  }
  std::vector<json> events_named(const std::string& name) { return vltest::delivered_events(h_, name); }
  // A probe program that waits until the test opens the gate, then probes for real.
  std::string gated_probe() {
    // Opening a FIFO for reading blocks until a writer opens it, so the script halts at its first
    // command. exec then replaces the shell with the real probe, whose output and exit status
    // become the script's own.
    gate_ = root_ + "/gate";
    EXPECT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
    const std::string script = root_ + "/gated-probe";
    vltest::write_file(script, "#!/bin/sh\nread line < '" + gate_ + "'\nexec '" + vltest::stage_dir() + "/vl-probe' \"$@\"\n");
    EXPECT_EQ(::chmod(script.c_str(), 0700), 0);
    return script;
  }
  void open_gate() { vltest::write_file(gate_, "go\n"); }

  vltest::CallHarness h_;
  std::string root_, clip_, other_, gate_;
};

TEST_F(PriorityTest, QueuesBehindEarlierManualJobsWithNumbersFrom500) {
  // The first job gets settings of its own below, which marks it as an earlier manual job: new
  // requests go behind it and ahead of the rest. Request A removes the second and third entries,
  // request B the fourth; the panel job and the other file remain.
  std::deque<ClipJob> queue = {queued_job(root_ + "/x.mov", "A"), queued_job(clip_, "A"), queued_job(clip_, std::nullopt, true),
                               queued_job(clip_, "B"), queued_job(clip_, "A", false, "p1"), queued_job(other_, std::nullopt)};
  queue[0].settings = vl::default_batch_settings();  // a manual re-run queued before
  state().batch_queue.set(queue);
  // The clip's plain ramps-only job is dropped from this list too, while the panel one stays. That
  // removal does not touch the total: 5 + 1 - 2 counts just the two taken from the queue.
  state().deferred_ramps.set({queued_job(clip_, std::nullopt, true), queued_job(clip_, std::nullopt, true, "p2")});
  state().batch_total = 5;

  // The file as the page sent it, with a doubled separator: the event carries that text.
  const std::string sent = root_ + "//clip.mov";
  auto first = h_.call("priority_rerun", request(sent, "A", {{"relativeDir", "A001/./B"}, {"rampPace", "normal"},
                                                             {"outputMode", "bogus"}, {"eraseSubstrate", true}}));
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, "null");
  EXPECT_EQ(state().batch_total.load(), 4u);  // one in, two superseded
  auto second = h_.call("priority_rerun", request(clip_, "B", {{"outputMode", "renders"}, {"rampRequest", true}}));
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(state().batch_total.load(), 4u);  // one in, one superseded

  auto now = state().batch_queue.snapshot();
  // B stands behind A, not in front of it: manual jobs keep the order in which they were
  // requested.
  EXPECT_EQ(described(now), (std::vector<std::string>{root_ + "/x.mov:A+own", clip_ + ":A+own", clip_ + ":B+own",
                                                      clip_ + ":A+panel", other_}));
  const ClipJob& a = now[1];
  EXPECT_EQ(a.sequence, 500u);
  EXPECT_EQ(now[2].sequence, 501u);
  // The job carries the working list's spelling, not the doubled separator that was sent.
  EXPECT_EQ(a.source, clip_);
  EXPECT_EQ(a.relative_dir, "A001/./B");
  EXPECT_GT(a.source_size, 0u);
  EXPECT_FALSE(a.media.codec_name.empty());
  EXPECT_FALSE(a.ramps_only);
  EXPECT_FALSE(a.ramp_request);
  ASSERT_TRUE(a.settings && a.settings->pick);
  EXPECT_EQ(*a.settings->pick, (vl::PickRange{1.0, 3.5}));
  EXPECT_EQ(a.settings->ramps, (std::vector<std::string>{"easein", "easeout"}));
  EXPECT_EQ(a.settings->ramp_pace, "medium");  // "normal" is no pace: the batch's stays
  EXPECT_EQ(a.settings->output_mode, "xml");   // nor is "bogus" an output mode
  EXPECT_TRUE(a.settings->force_stabilize);
  EXPECT_TRUE(a.settings->erase_substrate);
  EXPECT_EQ(now[2].settings->ramp_pace, "slow");
  EXPECT_EQ(now[2].settings->output_mode, "renders");
  EXPECT_TRUE(now[2].ramp_request);
  EXPECT_FALSE(now[2].settings->ramp_request);  // the batch's own setting stays
  EXPECT_EQ(described({state().deferred_ramps.value.begin(), state().deferred_ramps.value.end()}),
            (std::vector<std::string>{clip_ + "+ramps+panel"}));
  EXPECT_EQ(events_named("queue-jumped"), (std::vector<json>{{{"file", sent}}, {{"file", clip_}}}));
  EXPECT_EQ(state().priority_in_flight.load(), 0u);
}

TEST_F(PriorityTest, RefusalsLeaveTheQueueAndTotalAsTheyWere) {
  state().batch_queue.set({queued_job(clip_, "A")});
  state().batch_total = 1;
  struct Case {
    json args;
    std::string error;
    uint64_t seq_after;  // a refusal after the subfolder check has used its number
  };
  // The order of the checks shows in the errors: a missing file is reported as gone although it is
  // not in the working list either, and an unreadable video is refused before a number is taken.
  // Numbers are not given back, so the two bad subfolders leave the counter at 2 and a later job's
  // number skips them.
  const std::vector<Case> cases = {
      {request(root_ + "/missing.mov", "A"), "Source no longer exists.", 0},
      {request(vltest::shoot_clip(), "A"), "Source is not part of the current working list.", 0},
      {request(other_, "A"), "Couldn't read this video file.", 0},
      {request(clip_, "A", {{"relativeDir", "../Elsewhere"}}), "Output subfolder must stay inside the current job.", 1},
      {request(clip_, "A", {{"relativeDir", "/Elsewhere"}}), "Output subfolder must stay inside the current job.", 2},
  };
  for (const auto& c : cases) {
    auto answer = h_.call("priority_rerun", c.args);
    EXPECT_FALSE(answer.ok) << c.args.dump();
    EXPECT_EQ(answer.text, c.error) << c.args.dump();
    EXPECT_EQ(state().priority_seq.load(), c.seq_after) << c.args.dump();
  }
  state().skipped_files.set({clip_});
  EXPECT_EQ(h_.call("priority_rerun", request(clip_, "A")).text,
            "This clip is skipped; include it before requesting a manual render.");
  state().skipped_files.set({});
  for (BatchPhase phase : {BatchPhase::idle, BatchPhase::stopping, BatchPhase::finishing}) {
    state().batch_phase = static_cast<uint8_t>(phase);
    EXPECT_EQ(h_.call("priority_rerun", request(clip_, "A")).text,
              "PRIORITY_RETRY: the batch is no longer accepting priority work.");
  }
  // A paused batch still accepts manual renders, so the request gets as far as the missing
  // settings.
  state().batch_phase = static_cast<uint8_t>(BatchPhase::paused);
  state().batch_settings.set(std::nullopt);
  EXPECT_EQ(h_.call("priority_rerun", request(clip_, "A")).text, "Batch settings unavailable.");
  // The settings are still missing here, so this error shows that the tools are checked first.
  state().batch_tools.set(std::nullopt);
  EXPECT_EQ(h_.call("priority_rerun", request(clip_, "A")).text, "Batch tools unavailable.");

  // The queued job is of the same clip and moment as the refused requests, so its presence shows
  // that nothing is superseded until a request is accepted.
  EXPECT_EQ(described(state().batch_queue.snapshot()), (std::vector<std::string>{clip_ + ":A"}));
  EXPECT_EQ(state().batch_total.load(), 1u);
  EXPECT_EQ(state().priority_in_flight.load(), 0u);
  EXPECT_TRUE(events_named("queue-jumped").empty());
}

TEST_F(PriorityTest, StopWhileTheRequestProbesRefusesItAndQueuesNothing) {
  prepare(state(), gated_probe());
  state().batch_total = 3;
  // The callback holds its own share of this pointer, so it stays valid even if an assertion ends
  // the test before the answer comes. The inner optional is empty until then, which tells a
  // pending request from a refused one.
  auto answer = std::make_shared<std::optional<vltest::Answer>>();
  h_.dispatcher->invoke("priority_rerun", request(clip_, "A"),
                        [answer](bool ok, const std::string& text) { *answer = vltest::Answer{ok, text}; });
  // The request has passed its first two checks and waits in its probe.
  h_.pump_until([&] { return state().priority_in_flight.load() == 1; });
  // The controls answer meanwhile: the request does not hold up the command thread.
  ASSERT_TRUE(h_.call("stop_batch", json::object()).ok);
  EXPECT_FALSE(answer->has_value());
  // The gate opens only after the stop, so the probe reads a good clip and the refusal has to come
  // from a check made after it.
  open_gate();
  h_.pump_until([&] { return answer->has_value(); });
  EXPECT_FALSE((*answer)->ok);
  EXPECT_EQ((*answer)->text, "The batch was stopped before this manual render could be queued.");
  EXPECT_TRUE(state().batch_queue.snapshot().empty());
  EXPECT_EQ(state().batch_total.load(), 3u);
  EXPECT_EQ(state().priority_in_flight.load(), 0u);
}

class PriorityRunnerTest : public vltest::ScriptedRunnerTest {
 protected:
  void SetUp() override {
    vltest::ScriptedRunnerTest::SetUp();
    root_ = *vl::canonical_path(vltest::fresh_dir("priority-runner"));
    clip_ = root_ + "/clip.mov";
    ASSERT_EQ(vltest::run_process("cp", {vltest::shoot_clip(), clip_}).status, 0);
    gate_ = root_ + "/gate";
    ASSERT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
    const std::string script = root_ + "/gated-probe";
    vltest::write_file(script, "#!/bin/sh\nread line < '" + gate_ + "'\nexec '" + vltest::stage_dir() + "/vl-probe' \"$@\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    state().working_list.set({clip_});
    state().batch_tools.set(vl::ToolPaths{"/bin/true", "/bin/true", "/bin/true", script});
    state().batch_settings.set(vl::default_batch_settings());
  }
  std::string root_, clip_, gate_;
};

TEST_F(PriorityRunnerTest, RequestProbingAsTheQueueRunsDryKeepsTheBatchRunning) {
  std::thread request;
  std::atomic<bool> answered{false};
  // Written by the request's thread and read only after the join, so it needs no lock.
  vl::Outcome outcome;
  bool landed = false;
  start({vltest::clip("/f/a.mov")}, 1, [&] {
    // The hook can run again when the second clip ends. Without this flag it would start another
    // request, which would wait at a gate nobody opens.
    if (landed) return;
    landed = true;
    // The request arrives as the runner is about to finish; it is still probing when the
    // runner tests for its end.
    request = std::thread([&] {
      json args = {{"file", clip_}, {"moment", "A"},        {"inS", 0.5},      {"outS", 2.0},
                   {"relativeDir", ""}, {"ramps", json::array()}, {"rampPace", "fast"}, {"forceStabilize", false}};
      // Blocks in the probe until the gate opens, hence the thread of its own. The hook returns
      // only once the in-flight count has risen, so the runner's test for its end meets a request
      // under way.
      outcome = vl::priority_rerun(h_.app, vl::CallArgs(args));
      answered = true;
    });
    while (state().priority_in_flight.load() == 0) std::this_thread::yield();
  });
  script_.started(0);
  script_.end(0, true);
  until([&] { return landed; });
  // If the runner ended the batch on the empty queue alone, the request released here would find
  // no batch to join.
  vltest::write_file(gate_, "go\n");
  EXPECT_EQ(script_.started(1), clip_);
  request.join();
  EXPECT_TRUE(answered.load());
  EXPECT_TRUE(outcome.ok) << outcome.error;
  script_.end(1, true);
  finish();
  auto completes = events_named("job-complete");
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[1]["file"], clip_);
  EXPECT_EQ(completes[1]["total"], 2);
  EXPECT_EQ(events_named("queue-jumped"), (std::vector<json>{{{"file", clip_}}}));
  // A single finish shows that the batch went on for the manual render instead of ending and
  // starting anew.
  EXPECT_EQ(events_named("batch-finished").size(), 1u);
}

}  // namespace
