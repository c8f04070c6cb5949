// Panel ramp jobs without the engine: clock and window rules, the batch settings of a job, free
// names, the hooks, publication (never replacing a file, across volumes, all or nothing) and the
// evidence lines; the tempo detector on click tracks; the verification budget.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime_state.h"
#include "mediatools/classify.h"
#include "panel/media.h"
#include "panel/neighbour_fakes.h"
#include "panel/ramp_jobs.h"
#include "batch/panel_ramp_runner.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the rules around a panel ramp job by calling the vl functions directly, with no service
// or engine running. The first tests take a request through its preparation: converting its clock,
// fitting its window to the source and turning it into batch settings. The publication tests place
// a job record in a runtime state by hand, report staged files or skips through the hooks, then
// end the job and compare the record, the folders and the evidence log. The remaining tests feed
// synthetic audio to the tempo detector and move a replaced clock to exercise the verification
// budget.
vl::RampJobRequest request(double in_s, double out_s, double speed = 1.0) {
  vl::RampJobRequest r;
  r.source_path = "/src/clip.mov";
  r.in_seconds = in_s;
  r.out_seconds = out_s;
  r.ramps = {"easein"};
  r.pace = "fast";
  r.speed = speed;
  r.output_dir = "/out";
  return r;
}

// Sets just the two measurements that the window rules are tested with; the other fields keep
// their defaults.
vl::MediaClassification probe(double duration, double fps) {
  vl::MediaClassification m;
  m.duration_seconds = duration;
  m.fps = fps;
  return m;
}

// Times on an interpreted clock are scaled by clock_fps over the native rate: 23.976 / 29.97 is
// 0.8, so 10 to 20 s becomes 8 to 16 s. The result is marked native, so the scaling is not due a
// second time.
TEST(PanelRampRules, InterpretClock) {
  auto interpreted = request(10, 20);
  interpreted.clock = "interpreted";
  interpreted.clock_fps = 23.976;
  auto converted = vl::interpret_clock(interpreted, 29.97);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_NEAR(converted->in_seconds, 10 * 23.976 / 29.97, 1e-9);
  EXPECT_NEAR(converted->out_seconds, 20 * 23.976 / 29.97, 1e-9);
  EXPECT_EQ(converted->clock, "native");
  // The native rate is the divisor, so a rate of 0 is refused with a sentence.
  EXPECT_EQ(vl::interpret_clock(interpreted, 0).error(), "Cannot resolve the native frame rate of this source.");

  struct Case {
    double speed;
    std::optional<double> conform;
    double native;
    std::optional<double> stride;  // none: refused with `error`
    // Whether the result still carries the conform request, which can be dropped even when the
    // speed is accepted.
    bool conform_kept;
    const char* error;
  };
  // A speed of 1.0005 is close enough to count as exactly 1, and 33 is over the limit of 32, shown
  // as 3200%. A speed of 0.5 is refused on its own but accepted with a 50 fps conform on a 25 fps
  // source, giving stride 1 and no conform left. With that same conform 0.8 is refused.
  const Case cases[] = {
      {2.0, std::nullopt, 25, 2.0, false, ""},
      {1.0005, std::nullopt, 25, 1.0, false, ""},
      {33, std::nullopt, 25, std::nullopt, false, "This clip's 3300% speed is beyond the supported 3200% ceiling."},
      {0.5, std::nullopt, 25, std::nullopt, false,
       "This clip's 50% slow-down isn't a conform to this timeline's rate \u2014 use footage interpretation for slow "
       "motion."},
      {0.5, 50.0, 25, 1.0, false, ""},
      {0.8, 50.0, 25, std::nullopt, false,
       "This clip's 80% speed is slower than its conform \u2014 use footage interpretation for deeper slow motion."},
      {2.0, 25.0, 25, 2.0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    auto r = request(1, 2, c.speed);
    if (c.conform) r.conform = vl::ConformRequest{*c.conform};
    auto out = vl::interpret_clock(r, c.native);
    if (!c.stride) {
      // Fatal, because error() may only be read when there is no value.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_DOUBLE_EQ(out->speed_factor, *c.stride);
    EXPECT_EQ(out->conform.has_value(), c.conform_kept);
  }
}

TEST(PanelRampRules, FitWindowToSource) {
  // 10 s at 25 fps: one frame is 0.04 s.
  auto clipped = vl::fit_window_to_source(request(2, 10.0405), probe(10, 25));
  ASSERT_TRUE(clipped) << clipped.error();
  EXPECT_DOUBLE_EQ(clipped->out_seconds, 10.0);
  // An overshoot of 0.042 s is refused while 0.0405 s was clipped above, so the tolerance is
  // slightly more than one 0.04 s frame.
  EXPECT_EQ(vl::fit_window_to_source(request(2, 10.042), probe(10, 25)).error(),
            "outSeconds exceeds the source duration (10.000s).");
  EXPECT_EQ(vl::fit_window_to_source(request(2, 12), probe(10, 25)).error(),
            "outSeconds exceeds the source duration (10.000s).");
  // The end is only 0.02 s over and is clipped to 10.0, which leaves a window from 10 to 10 with
  // no length.
  EXPECT_EQ(vl::fit_window_to_source(request(10, 10.02), probe(10, 25)).error(),
            "The clip's window is empty after fitting it to the source.");
  // A window inside the source passes through unchanged, hence the exact comparison below.
  auto untouched = vl::fit_window_to_source(request(2, 8), probe(10, 25));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->out_seconds, 8);
}

// Sets the optional parts of a request to values that show up in the settings, so a field that is
// not carried over is noticed. Fields a job does not decide are compared with the default
// settings.
TEST(PanelRampRules, BatchSettingsOfAJob) {
  auto r = request(2, 8);
  // Not in alphabetical order, to show that the ramps keep the order of the request.
  r.ramps = {"easeout", "easein"};
  r.pace = "slow";
  r.stabilize = true;
  r.source_codec = true;
  r.reversed = true;
  r.bar_seconds = 2.0;
  r.color_tag = "rec709";
  r.speed_factor = 2.0;
  vl::BatchSettings s = vl::panel_ramp_batch_settings(r, "/E/.panel-ramp-staging/abc");
  vl::BatchSettings d = vl::default_batch_settings();
  EXPECT_FALSE(s.workers.automatic);
  EXPECT_EQ(s.workers.count, 1u);
  ASSERT_TRUE(s.pick);
  EXPECT_EQ(*s.pick, (vl::PickRange{2, 8}));
  EXPECT_EQ(s.bar_seconds, 2.0);
  EXPECT_EQ(s.output_mode, "renders");
  // Without a conform the media keeps its original rate and conform_fps stays at the default; the
  // loop below shows the opposite case.
  EXPECT_TRUE(s.media_original);
  EXPECT_EQ(s.conform_fps, d.conform_fps);
  EXPECT_EQ(s.stabilization, "on");
  EXPECT_EQ(s.codec, "source");
  EXPECT_EQ(s.moments, "single");
  EXPECT_EQ(s.ramps, (std::vector<std::string>{"easeout", "easein"}));
  EXPECT_EQ(s.ramp_pace, "slow");
  EXPECT_EQ(s.output_layout, "mirror");
  EXPECT_EQ(s.color_tag, "rec709");
  EXPECT_EQ(s.output_dir, "/E/.panel-ramp-staging/abc");
  // The stride comes from speed_factor, the value interpret_clock fills in; the request's speed is
  // still 1.0 here.
  EXPECT_EQ(s.play_stride, 2.0);
  EXPECT_FALSE(s.ramp_as_is);
  EXPECT_TRUE(s.force_stabilize);
  EXPECT_FALSE(s.trims_first);
  EXPECT_TRUE(s.reverse_play);
  EXPECT_EQ(s.preset, d.preset);

  // Fractional rates become exact fractions, such as 30000/1001 for 29.97, while whole rates are
  // written as plain integers.
  const std::pair<double, const char*> conforms[] = {{23.976, "24000/1001"}, {29.97, "30000/1001"}, {59.94, "60000/1001"},
                                                     {25, "25"},            {50, "50"}};
  for (const auto& [fps, text] : conforms) {
    auto c = request(2, 8);
    c.conform = vl::ConformRequest{fps};
    vl::BatchSettings cs = vl::panel_ramp_batch_settings(c, "/s");
    EXPECT_EQ(cs.conform_fps, text);
    EXPECT_FALSE(cs.media_original);
    // This request leaves stabilize and source_codec alone, which gives the plain choices, off and
    // prores.
    EXPECT_EQ(cs.stabilization, "off");
    EXPECT_EQ(cs.codec, "prores");
  }
}

// A free path is returned as it is. A taken one gets a three-digit number before its last
// extension, counting up until a name is free.
TEST(PanelRampPublish, FreeNames) {
  std::string dir = vltest::fresh_dir("unique-dest");
  EXPECT_EQ(vl::unique_destination(dir + "/ramp.mov"), dir + "/ramp.mov");
  vltest::write_file(dir + "/ramp.mov", "a");
  EXPECT_EQ(vl::unique_destination(dir + "/ramp.mov"), dir + "/ramp_001.mov");
  vltest::write_file(dir + "/ramp_001.mov", "b");
  EXPECT_EQ(vl::unique_destination(dir + "/ramp.mov"), dir + "/ramp_002.mov");
  vltest::write_file(dir + "/noext", "c");
  EXPECT_EQ(vl::unique_destination(dir + "/noext"), dir + "/noext_001");
  vltest::write_file(dir + "/.hidden", "d");
  // The leading dot does not start an extension, so the number goes at the end of the name.
  EXPECT_EQ(vl::unique_destination(dir + "/.hidden"), dir + "/.hidden_001");
  vltest::write_file(dir + "/a.b.mov", "e");
  EXPECT_EQ(vl::unique_destination(dir + "/a.b.mov"), dir + "/a.b_001.mov");
  vltest::write_file(dir + "/full.mov", "f");
  // Takes the numbers 001 to 999 as well as the plain name. There is no fourth digit, so the
  // search ends without a name.
  for (int n = 1; n <= 999; ++n) vltest::write_file(dir + "/" + fmt::format("full_{:03}.mov", n), "");
  EXPECT_EQ(vl::unique_destination(dir + "/full.mov"), std::nullopt);
  // The root has no file name to put a number on.
  EXPECT_EQ(vl::unique_destination("/"), std::nullopt);
}

// A note is a ramp name, optionally followed by a colon and a reason. An empty reason reads like
// none, and the code too_short_for_ramp is replaced by a full sentence of advice.
TEST(PanelRampPublish, SkipSentences) {
  const std::pair<const char*, const char*> cases[] = {
      {"easein: ", "The easein ramp was skipped."},
      {"easein", "The easein ramp was skipped."},
      {"easeout: window not rampable", "The easeout ramp was skipped: window not rampable."},
      {"middle: too_short_for_ramp",
       "This moment is too short for a middle ramp \u2014 the ramp treatment needs roughly 2.5s of source. Use it as a "
       "straight trim, or extend the moment."},
  };
  for (const auto& [note, sentence] : cases) EXPECT_EQ(vl::panel_ramp_skip_sentence(note), sentence);
}

TEST(PanelRampPublish, EvidenceLineKeysInOrder) {
  vl::PanelRampJob job;
  job.id = "abc";
  job.source_path = "/src/clip.mov";
  job.in_seconds = 2;
  // JSON has no NaN, so the line must carry null here to stay parseable.
  job.out_seconds = NAN;
  job.request.output_dir = "/out";
  // The timestamp is passed in, which lets the whole line be compared byte for byte, including the
  // newline that keeps the log at one object per line.
  std::string line = vl::panel_ramp_evidence_line(job, "staged", {}, std::nullopt, {}, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(line,
            "{\"engineLogs\":[],\"error\":null,\"event\":\"staged\",\"jobNonce\":\"abc\",\"outputs\":[],"
            "\"publishDir\":null,\"requestedOutputDir\":\"/out\",\"sourceInSeconds\":2.0,\"sourceOutSeconds\":null,"
            "\"sourcePath\":\"/src/clip.mov\",\"stagingDir\":null,\"timestamp\":\"2026-01-01T00:00:00+00:00\"}\n");
}

// A state with one job staged by hand: staging S (created), publish folder P, job log in E/data.
struct StagedJob {
  // staging_root moves only the staging folder; the publish folder and the log stay under root.
  // That is how a test puts the two ends of a move on different file systems.
  StagedJob(const std::string& label, const std::string& staging_root = "") {
    state = vl::create_runtime_state(entropy);
    root = vltest::fresh_dir(label);
    std::string base = staging_root.empty() ? root : staging_root;
    staging = base + "/E/.panel-ramp-staging/job1";
    publish = root + "/P";
    log = root + "/E/data/panel-ramp-jobs.jsonl";
    // The engine-logs folder is where a failing job's logs are picked up. The publish folder is
    // not created here, so tests that need files in it make it themselves.
    fs::create_directories(staging + "/data/engine-logs");
    vl::PanelRampJob job;
    job.id = "job1";
    job.source_path = "/src/clip.mov";
    job.request.output_dir = publish;
    job.staging_dir = staging;
    job.publish_dir = publish;
    job.job_log = log;
    // The job list is shared state behind a lock, held here until the constructor ends.
    auto guard = state->panel_state.ramp_jobs.lock();
    state->panel_state.ramp_jobs.value.push_back(job);
  }
  // Returns a copy made under the lock, so the caller can inspect it without holding the lock. The
  // job must still be in the list, as the lookup is dereferenced unchecked.
  vl::PanelRampJob record() {
    auto guard = state->panel_state.ramp_jobs.lock();
    return *vl::find_panel_ramp_job(*state, "job1");
  }
  // Writes the file before reporting it, the order in which an engine output would arrive, and
  // goes through the same hook.
  std::string stage_file(const std::string& name, const std::string& bytes) {
    std::string path = staging + "/" + name;
    vltest::write_file(path, bytes);
    vl::accept_staged_ramp_output(*state, "job1", path);
    return path;
  }
  std::vector<json> evidence() {
    std::vector<json> lines;
    for (const auto& line : vltest::split_lines(vltest::read_file(log))) lines.push_back(json::parse(line));
    return lines;
  }
  // Declared before state because the constructor passes it to create_runtime_state; being
  // destroyed in reverse order, it also outlasts the state pointer.
  vltest::FakeEntropy entropy;
  std::shared_ptr<vl::RuntimeState> state;
  std::string root, staging, publish, log;
};

TEST(PanelRampPublish, PublishesBesideExistingFilesAndOnce) {
  StagedJob job("publish-unique");
  fs::create_directories(job.publish);
  // Takes the name that the first staged file wants, so publishing has to choose another and leave
  // these bytes alone.
  vltest::write_file(job.publish + "/clip_easein.mov", "theirs");
  job.stage_file("clip_easein.mov", "ours");
  job.stage_file("clip_easeout.mov", "ours2");
  vl::publish_panel_ramp(*job.state, "job1", true, std::nullopt);
  auto record = job.record();
  EXPECT_EQ(record.status, "done");
  // Outputs keep the order in which they were staged, and only the name that clashed gets a
  // number.
  EXPECT_EQ(record.outputs, (std::vector<std::string>{job.publish + "/clip_easein_001.mov", job.publish + "/clip_easeout.mov"}));
  EXPECT_FALSE(record.error);
  EXPECT_FALSE(record.staging_dir);
  EXPECT_EQ(vltest::read_file(job.publish + "/clip_easein.mov"), "theirs");
  EXPECT_EQ(vltest::read_file(job.publish + "/clip_easein_001.mov"), "ours");
  EXPECT_FALSE(vltest::file_exists(job.staging));
  EXPECT_FALSE(vltest::file_exists(job.root + "/E/.panel-ramp-staging"));  // gone with its last job
  auto lines = job.evidence();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "done");
  EXPECT_EQ(lines[0]["outputs"], json(record.outputs));

  // A second ending (a stop racing the clip's end) changes nothing.
  vl::publish_panel_ramp(*job.state, "job1", false, std::string("The app batch was stopped while this panel ramp was rendering."));
  EXPECT_EQ(job.record().status, "done");
  // Still one line: the late ending neither changes the record nor adds to the log.
  EXPECT_EQ(job.evidence().size(), 1u);
}

// A rename cannot cross file systems, so this move has to copy the bytes and then remove the
// staged file. Staging goes to shared memory while the publish folder stays in the usual test
// folder.
TEST(PanelRampPublish, CrossVolumeMoveCopiesIntoNewFiles) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::string shm = "/dev/shm/vl-panel-publish-" + std::to_string(::getpid());
  fs::remove_all(shm);
  StagedJob job("publish-xdev", shm);
  job.stage_file("clip_easein.mov", std::string(300000, 'r'));
  vl::publish_panel_ramp(*job.state, "job1", true, std::nullopt);
  auto record = job.record();
  EXPECT_EQ(record.status, "done") << record.error.value_or("");
  ASSERT_EQ(record.outputs.size(), 1u);
  EXPECT_EQ(vltest::read_file(record.outputs[0]), std::string(300000, 'r'));
  EXPECT_FALSE(vltest::file_exists(job.staging));
  // This folder lies outside the fresh test folder and has to be removed by hand.
  fs::remove_all(shm);
}

TEST(PanelRampPublish, AllOrNothingWhenNamesRunOut) {
  StagedJob job("publish-full");
  fs::create_directories(job.publish);
  // Staged first, so it is already in place when full.mov finds no free name and the whole
  // publication has to be undone.
  job.stage_file("a.mov", "first");
  job.stage_file("full.mov", "second");
  vltest::write_file(job.publish + "/full.mov", "");
  for (int n = 1; n <= 999; ++n) vltest::write_file(job.publish + "/" + fmt::format("full_{:03}.mov", n), "");
  vl::publish_panel_ramp(*job.state, "job1", true, std::nullopt);
  auto record = job.record();
  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(record.error, "A staged ramp could not be published safely for job job1.");
  EXPECT_TRUE(record.outputs.empty());
  EXPECT_FALSE(vltest::file_exists(job.publish + "/a.mov"));  // the one already placed went again
  // The file that was there before is still empty, so the undo removed only what the job had
  // placed.
  EXPECT_EQ(vltest::read_file(job.publish + "/full.mov"), "");
}

// Ends jobs that staged nothing. Success with skip notes is skipped, success without them is
// failed because a requested ramp is absent, and a failure is failed whatever was noted.
TEST(PanelRampPublish, EndingsWithoutOutputs) {
  struct Case {
    bool success;
    std::vector<std::pair<std::string, std::string>> skips;
    std::optional<std::string> message;
    const char* state;
    const char* error;
  };
  // Several skips are joined into one text in the order they were recorded. In the last row the
  // given message wins over the skip note; without a message a failure gets a general sentence.
  const Case cases[] = {
      {true, {{"easein", ""}}, std::nullopt, "skipped", "The easein ramp was skipped."},
      {true,
       {{"easein", "too_short_for_ramp"}, {"easeout", "no room"}},
       std::nullopt,
       "skipped",
       "This moment is too short for a easein ramp \u2014 the ramp treatment needs roughly 2.5s of source. Use it as "
       "a straight trim, or extend the moment. The easeout ramp was skipped: no room."},
      {true, {}, std::nullopt, "failed", "The engine finished without publishing a requested ramp output."},
      {false, {}, std::nullopt, "failed", "Ramp render failed. See the engine log in the Panel Ramps output folder."},
      {false, {{"easein", ""}}, std::string("The app batch stopped before this panel ramp could render."), "failed",
       "The app batch stopped before this panel ramp could render."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    StagedJob job("publish-endings");
    for (int twice = 0; twice < 2; ++twice) {  // a repeated note counts once
      for (const auto& [ramp, reason] : c.skips) vl::record_panel_ramp_event(*job.state, "job1", ramp, reason);
    }
    vl::publish_panel_ramp(*job.state, "job1", c.success, c.message);
    EXPECT_EQ(job.record().status, c.state);
    EXPECT_EQ(job.record().error, c.error);
  }
}

TEST(PanelRampPublish, FailedJobKeepsEngineLogCopies) {
  StagedJob job("publish-logs");
  vltest::write_file(job.staging + "/data/engine-logs/engine-1.log", "boom");
  // A folder among the logs must not be copied or listed, and the evidence below names just one
  // file.
  fs::create_directories(job.staging + "/data/engine-logs/sub");
  fs::create_directories(job.root + "/E/data/engine-logs");
  // Copies are named panel, job id, then the log's own name. This one is taken, so the new copy
  // must get _001 and the earlier log must survive.
  vltest::write_file(job.root + "/E/data/engine-logs/panel-job1-engine-1.log", "earlier");
  vl::publish_panel_ramp(*job.state, "job1", false, std::nullopt);
  std::string copy = job.root + "/E/data/engine-logs/panel-job1-engine-1_001.log";
  EXPECT_EQ(vltest::read_file(copy), "boom");
  EXPECT_EQ(vltest::read_file(job.root + "/E/data/engine-logs/panel-job1-engine-1.log"), "earlier");
  auto lines = job.evidence();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "failed");
  EXPECT_EQ(lines[0]["engineLogs"], json({copy}));
}

// An output counts as staged only if its real location is inside the job's staging folder,
// whatever its path looks like.
TEST(PanelRampPublish, HooksRefuseOutputsOutsideStaging) {
  StagedJob job("publish-hooks");
  std::string outside = job.root + "/outside.mov";
  vltest::write_file(outside, "x");
  // The link itself lies in staging but leads out of it, so comparing path prefixes would let it
  // through.
  ASSERT_EQ(::symlink(outside.c_str(), (job.staging + "/link.mov").c_str()), 0);
  vl::accept_staged_ramp_output(*job.state, "job1", job.staging + "/link.mov");
  EXPECT_TRUE(job.record().staged_outputs.empty());
  EXPECT_EQ(job.record().error, "The engine reported a ramp outside this job's private staging directory (job job1).");
  // Three steps up from job1 lead through .panel-ramp-staging and E to root, where outside.mov
  // really exists, so it is not refused merely for being absent.
  vl::accept_staged_ramp_output(*job.state, "job1", job.staging + "/../../../outside.mov");
  EXPECT_TRUE(job.record().staged_outputs.empty());
  // Another ramp that was published clears the error.
  job.stage_file("good.mov", "g");
  // Reporting the same path again does not add a second output.
  job.stage_file("good.mov", "g");
  EXPECT_EQ(job.record().staged_outputs.size(), 1u);
  vl::publish_panel_ramp(*job.state, "job1", true, std::nullopt);
  EXPECT_EQ(job.record().status, "done");
  EXPECT_FALSE(job.record().error);
  EXPECT_EQ(vltest::read_file(outside), "x");
}

// A reset empties the staging folder, copies the prepared window into the job record and writes a
// staged line. Links are removed as links, both inside the folder and in place of it.
TEST(PanelRampPublish, ResetRecreatesStagingWithoutFollowingLinks) {
  StagedJob job("publish-reset");
  std::string precious = job.root + "/precious";
  fs::create_directories(precious);
  vltest::write_file(precious + "/keep.txt", "keep");
  vltest::write_file(job.staging + "/leftover.mov", "old");
  ASSERT_EQ(::symlink(precious.c_str(), (job.staging + "/link").c_str()), 0);
  auto prepared = request(2, 8);
  auto staging = vl::reset_panel_ramp_staging(*job.state, "job1", prepared);
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_EQ(*staging, job.staging);
  // The prepared data/engine-logs folders are gone too, so the reset removes the whole tree and
  // not just loose files.
  EXPECT_TRUE(vltest::list_dir(job.staging).empty());
  EXPECT_EQ(vltest::read_file(precious + "/keep.txt"), "keep");
  EXPECT_EQ(job.record().in_seconds, 2);
  auto lines = job.evidence();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "staged");
  EXPECT_EQ(lines[0]["stagingDir"], job.staging);

  // A staging folder that is itself a link goes as a link.
  fs::remove_all(job.staging);
  // Ensures the parent exists, since symlink does not create folders.
  fs::create_directories(fs::path(job.staging).parent_path());
  ASSERT_EQ(::symlink(precious.c_str(), job.staging.c_str()), 0);
  ASSERT_TRUE(vl::reset_panel_ramp_staging(*job.state, "job1", prepared));
  EXPECT_EQ(vltest::read_file(precious + "/keep.txt"), "keep");
  // The link was replaced by a real folder, so the next render writes into staging and not into
  // precious.
  EXPECT_FALSE(fs::is_symlink(job.staging));
}

// Mono 11025 Hz click track: a 1 kHz blip of 30 ms at every beat.
std::vector<float> click_track_ramp_rules(double bpm, double seconds) {
  const double rate = 11025;
  std::vector<float> samples(static_cast<size_t>(seconds * rate), 0.0f);
  // At 120 bpm a beat lasts 0.5 s, which is 5512.5 samples; start is cut to a whole sample from t
  // each time, so the rounding does not add up.
  const double beat = 60.0 / bpm;
  for (double t = 0; t < seconds; t += beat) {
    size_t start = static_cast<size_t>(t * rate);
    // 0.03 s is 330 whole samples. The second condition cuts off a blip that would run past the
    // end of the track.
    for (size_t i = 0; i < static_cast<size_t>(0.03 * rate) && start + i < samples.size(); ++i) {
      samples[start + i] = static_cast<float>(0.8 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    }
  }
  return samples;
}

TEST(SongTempo, DetectsClickTracks) {
  // The second number is what the detector is expected to give, which may differ slightly from the
  // true tempo, as 120.01 does for 120.
  const std::pair<double, double> cases[] = {{120, 120.01}, {128, 128.0}, {90, 89.99}};
  for (const auto& [bpm, expected] : cases) {
    SCOPED_TRACE(bpm);
    auto track = click_track_ramp_rules(bpm, 90);
    auto detected = vl::detect_song_tempo(track, std::nullopt);
    ASSERT_TRUE(detected);
    EXPECT_NEAR(*detected, expected, 0.06);
    // A tapped tempo 3 bpm too high must not pull the result away from the one found without a
    // hint.
    auto tapped = vl::detect_song_tempo(track, bpm + 3);
    ASSERT_TRUE(tapped);
    EXPECT_NEAR(*tapped, expected, 0.06);
  }
  // Silence has no beat to find, and a constant signal of 4095 samples, about 0.37 s, gives no
  // tempo either.
  EXPECT_FALSE(vl::detect_song_tempo(std::vector<float>(11025 * 30, 0.0f), std::nullopt));
  EXPECT_FALSE(vl::detect_song_tempo(std::vector<float>(4095, 0.5f), std::nullopt));
}

TEST(VerificationBudget, SlotsChargeAndWindow) {
  vltest::FakeEntropy entropy;
  auto state = vl::create_runtime_state(entropy);
  auto now = std::chrono::steady_clock::now();
  // The clock reads now by reference, so adding to that variable moves time for the budget. It has
  // to be reset at the end, before the variable goes out of scope.
  vl::set_verification_clock([&] { return now; });
  {
    auto guard = state->panel_state.verification_budget.lock();
    // Starts the window at the test's own time, so the 60 s step below is measured from here.
    state->panel_state.verification_budget.value.window_start = now;
  }
  const uint64_t gib = 1ull << 30;
  EXPECT_TRUE(vl::acquire_verification_slot(*state, 10 * gib));
  EXPECT_TRUE(vl::acquire_verification_slot(*state, 10 * gib));
  EXPECT_FALSE(vl::acquire_verification_slot(*state, 0));  // two slots in use
  // Gives back the slot but not the bytes: 20 GiB stay charged to this window.
  vl::release_verification_slot(*state);
  EXPECT_FALSE(vl::acquire_verification_slot(*state, 80 * gib));  // a 40 GiB file with its full hash
  EXPECT_FALSE(vl::acquire_verification_slot(*state, UINT64_MAX));  // the sum saturates
  // 20 + 44 is 64 GiB, so the limit itself is still allowed.
  EXPECT_TRUE(vl::acquire_verification_slot(*state, 44 * gib));    // exactly 64 GiB charged
  vl::release_verification_slot(*state);
  vl::release_verification_slot(*state);
  vl::release_verification_slot(*state);  // never below 0
  // Both slots are free again, so it is the spent budget that refuses even a single byte.
  EXPECT_FALSE(vl::acquire_verification_slot(*state, 1));
  // After 60 s a new window starts with nothing charged, and 60 + 4 GiB fit again.
  now += std::chrono::seconds(60);
  EXPECT_TRUE(vl::acquire_verification_slot(*state, 60 * gib));
  EXPECT_TRUE(vl::acquire_verification_slot(*state, 4 * gib));
  // Two acquisitions fill the slots even after the extra release above, so that release did not
  // create a third one.
  EXPECT_FALSE(vl::acquire_verification_slot(*state, 0));
  vl::set_verification_clock(nullptr);
}

// A request whose deadline has passed by the time it holds a slot answers 408 and gives the slot back.
TEST(VerificationBudget, PassedDeadlineAnswers408AndFreesTheSlot) {
  vltest::FakeEntropy entropy;
  vl::App app;
  app.state = vl::create_runtime_state(entropy);
  std::string root = vltest::fresh_dir("verify-deadline");
  vltest::write_file(root + "/clip.mov", "not much");
  vl::VerifyMediaRequest request;
  request.candidate_path = root + "/clip.mov";
  // The real length of the file written above, so the size gives no reason for a refusal.
  request.size_bytes = 8;
  for (int i = 0; i < 3; ++i) {  // three requests against two slots: each one released its slot
    // The deadline is already a second old when the call is made.
    vl::PanelReply reply = vl::panel_verify_media_reply(request, app, vl::PanelClock::now() - std::chrono::seconds(1));
    EXPECT_EQ(reply.status, 408);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, "Request deadline exceeded.");
  }
  // Both slots can be taken at once, so none of the three replies kept one.
  EXPECT_TRUE(vl::acquire_verification_slot(*app.state, 0));
  EXPECT_TRUE(vl::acquire_verification_slot(*app.state, 0));
}

}  // namespace
