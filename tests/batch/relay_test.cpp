// The relay of an engine's output, fed through real pipes by a writer: event and log lines,
// enrichment, preview requests, moment rows, the stderr tail, panel jobs and lines that are
// not UTF-8.
#include <sodium.h>

#include <gtest/gtest.h>

#include "batch/relay.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// Base64 lets the replay carry raw bytes, including ones that are not UTF-8, inside a JSON
// request.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length given by sodium counts the terminating NUL, which must not become part of the
  // string.
  out.resize(out.size() - 1);
  return out;
}

// Events posted before a reply reach the test first: an unknown command's answer flushes them.
void flush_events_relay(vltest::Driver& driver) { (void)driver.cmd("relay_test_flush"); }

// Runs one job's scripted stdout and stderr through the relay and returns the reply, which holds
// the preview requests and the stderr tail. Events are flushed before it returns, so callers can
// read them at once. The check is an EXPECT because a gtest ASSERT cannot be used in a function
// that returns a value.
json replay_relay(vltest::Driver& driver, const json& job, const std::string& out, const std::string& err,
            const json& batch_settings = nullptr, const json& settings = nullptr) {
  auto answer = driver.fn("relay_replay", {{"job", job},
                                           {"settings", settings},
                                           {"batchSettings", batch_settings},
                                           {"stdout", base64(out)},
                                           {"stderr", base64(err)}});
  EXPECT_TRUE(answer.ok) << answer.error;
  flush_events_relay(driver);
  return answer.value;
}

// The relay fills events and moment rows from these fields when the engine's line lacks them, so
// the expected values below that are not in a line come mostly from here.
const json kJob = {{"source", "/c/a.mov"}, {"relativeDir", "Day 1/A"}, {"fps", 29.97}, {"width", 640},
                   {"height", 360},        {"duration", 4.0},          {"drone", true}, {"creationTime", "2026-01-02T03:04:05Z"}};

TEST(Relay, LinesBecomeEventsLogsRowsAndPreviews) {
  vltest::Driver driver;
  std::string out =
      "progress 10%\r\n"
      "noise before @JSON {\"stage\":\"stabilized\",\"file\":\"/c/a.mov\"}\n"
      "@JSON [1,2]\n"
      "@JSON {\"stage\":\n"
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"A\",\"in\":1,\"out\":2,\"score\":3,\"width\":-5,\"height\":1080.0,"
      "\"flag\":\"ok\",\"dest\":\"/o/a_A.mov\"}\n"
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"A\",\"in\":1.5,\"out\":2,\"score\":4}\n"
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"B\",\"in\":3,\"out\":4,\"width\":1920,\"analysisWidth\":1280}\n"
      "@JSON {\"stage\":\"x\",\"in\":1,\"moment\":\"S\"}\n"
      "@JSON {\"in\":1,\"error\":\"bad\",\"moment\":\"E\"}\n"
      "@JSON {\"ramp\":\"easein\",\"dest\":\"/o/clip_easein_slow_002.mov\",\"moment\":\"A\"}\n"
      "@JSON {\"ramp\":\"easeout\",\"dest\":\"/o/clip_easeout.mov\"}\n"
      "@JSON {\"ramp\":\"easein\",\"dest\":\"/o/clip_easein_slow_002.mov\",\"moment\":\"A\"}\n"
      "last line without a break";
  std::string err;
  // This writes 501 lines, one more than the tail holds, so the tail must drop "err 0" while the
  // log events still carry every line.
  for (int i = 0; i <= 500; ++i) err += "err " + std::to_string(i) + "\n";
  json batch = {{"ramps", {"easein"}}, {"rampPace", "medium"}};
  json answer = replay_relay(driver, kJob, out, err, batch);

  auto logs = driver.events("engine-log");
  std::vector<std::string> stdout_lines;
  size_t stderr_lines = 0;
  for (const auto& log : logs) {
    EXPECT_EQ(log["file"], "/c/a.mov");
    if (log["stream"] == "stdout") stdout_lines.push_back(log["line"]);
    if (log["stream"] == "stderr") ++stderr_lines;
  }
  // The carriage return is stripped, and the last line arrives without a line break. Lines with
  // the @JSON marker are not logged, neither the one with text before the marker nor the one whose
  // JSON is cut off.
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"progress 10%", "last line without a break"}));
  EXPECT_EQ(stderr_lines, 501u);

  auto events = driver.events("engine-event");
  // Twelve complete lines and one unfinished line go in. Two are plain text and one has broken
  // JSON, which leaves ten events. The array counts as an event too, but passes through without
  // added fields.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0]["stage"], "stabilized");
  EXPECT_EQ(events[0]["relativeDir"], "Day 1/A");
  EXPECT_EQ(events[0]["creationTime"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(events[0]["drone"], true);
  EXPECT_EQ(events[0]["requestedPace"], "medium");
  EXPECT_FALSE(events[0].contains("pace"));
  EXPECT_EQ(events[1], json({1, 2}));
  // The first result for A names a dest and is marked previewReady; the second has none and is
  // not.
  EXPECT_EQ(events[2]["previewReady"], true);
  EXPECT_FALSE(events[3].contains("previewReady"));
  // The pace in the output name wins over the batch's pace, so this ramp is "slow" though "medium"
  // was requested. The next ramp has no pace word in its name and falls back to "medium".
  EXPECT_EQ(events[7]["pace"], "slow");
  EXPECT_EQ(events[7]["requestedPace"], "medium");
  EXPECT_EQ(events[8]["pace"], "medium");

  auto rows = driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"];
  // Five lines carry an "in" value, but the one with a stage and the one with an error make no
  // row, and the two for A share one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["moment"], "A");
  EXPECT_EQ(rows[0]["in"], 1.5);  // replaced in place
  // The second line for A replaces the first instead of merging with it: the earlier height of
  // 1080 and flag "ok" are gone. Missing sizes come from the job, the missing analysis width
  // becomes 1920 and the missing flag becomes "low".
  EXPECT_EQ(rows[0]["width"], 640);
  EXPECT_EQ(rows[0]["height"], 360);
  EXPECT_EQ(rows[0]["analysisWidth"], 1920);
  EXPECT_EQ(rows[0]["srcFps"], 29.97);
  EXPECT_EQ(rows[0]["relativeDir"], "Day 1/A");
  EXPECT_EQ(rows[0]["drone"], true);
  EXPECT_EQ(rows[0]["flag"], "low");
  EXPECT_EQ(rows[1]["moment"], "B");
  EXPECT_EQ(rows[1]["width"], 1920);
  EXPECT_EQ(rows[1]["analysisWidth"], 1280);

  const json& previews = answer["previewRequests"];
  // One request comes from the moment with a dest and three from the ramp lines. The repeated
  // easein output asks for its preview again.
  ASSERT_EQ(previews.size(), 4u);
  EXPECT_EQ(previews[0], json({{"source", "/c/a.mov"}, {"moment", "A"}, {"dest", "/o/a_A.mov"}, {"kind", "result"},
                               {"ramp", nullptr}, {"pace", nullptr}}));
  EXPECT_EQ(previews[1]["kind"], "ramp");
  EXPECT_EQ(previews[1]["pace"], "slow");
  const json& tail = answer["stderrTail"];
  ASSERT_EQ(tail.size(), 500u);
  EXPECT_EQ(tail.front(), "err 1");
  EXPECT_EQ(tail.back(), "err 500");
}

// A moment picked under Auto goes out with its whole choice, which the stored row keeps.
TEST(Relay, AutoChoiceGoesOutWithTheMoment) {
  vltest::Driver driver;
  std::string out =
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"A\",\"in\":1,\"out\":2,\"autoPreset\":\"action\","
      "\"autoSteppedUp\":true}\n"
      "@JSON {\"stage\":\"start\",\"autoPreset\":\"smooth\"}\n";
  // The allowed presets come from the batch settings and are joined with commas in their given
  // order; the picked preset and the step up come from the engine's line.
  json batch = {{"preset", "auto"}, {"autoPresets", {"smooth", "action"}}};
  (void)replay_relay(driver, kJob, out, "", batch);
  auto events = driver.events("engine-event");
  ASSERT_EQ(events.size(), 2u);
  json choice = {{"preset", "action"}, {"allowed", "smooth,action"}, {"steppedUp", true}};
  EXPECT_EQ(events[0]["autoChoice"], choice);
  // A stage line gets no choice even though it names an autoPreset, because it is no moment
  // result.
  EXPECT_FALSE(events[1].contains("autoChoice"));
  auto rows = driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["autoChoice"], choice);
}

// The engine grades a given window "ok" with score 0 whatever it holds: the result of a pick
// says it is manual, and a moment that has a grade keeps it (the page grades a window the user
// set); a moment seen for the first time takes the engine's.
TEST(Relay, AGivenWindowKeepsTheMomentsGrade) {
  vltest::Driver driver;
  (void)replay_relay(driver, kJob,
               "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"A\",\"in\":1,\"out\":3,\"score\":0.4,"
               "\"confident\":false,\"flag\":\"review\"}\n",
               "", json::object());
  // The pick in the second replay's batch settings is what makes these results manual. A already
  // has a row from the first replay, B is new, and the last line is a skipped ramp.
  const std::string manual =
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"A\",\"in\":1,\"out\":2.5,\"score\":0,\"confident\":true,"
      "\"flag\":\"ok\"}\n"
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"B\",\"in\":4,\"out\":5,\"score\":0,\"confident\":true,"
      "\"flag\":\"ok\"}\n"
      "@JSON {\"file\":\"/c/a.mov\",\"moment\":\"A\",\"ramp\":\"easein\",\"skipped\":\"too_short_for_ramp\"}\n";
  (void)replay_relay(driver, kJob, manual, "", json{{"pick", {{"inS", 1}, {"outS", 2.5}}}});
  auto events = driver.events("engine-event");
  // Both replays post to the same driver, so index 0 is the first replay's moment and the other
  // three belong to the pick.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].contains("manual"));
  EXPECT_EQ(events[1]["manual"], true);
  EXPECT_EQ(events[2]["manual"], true);
  EXPECT_FALSE(events[3].contains("manual"));  // a ramp line is no moment result
  auto rows = driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["moment"], "A");
  // The new window is stored while flag, score and confident stay as the first replay left them. B
  // had no grade to keep, so its row takes the engine's "ok".
  EXPECT_EQ(rows[0]["out"], 2.5);
  EXPECT_EQ(rows[0]["flag"], "review");
  EXPECT_EQ(rows[0]["score"], 0.4);
  EXPECT_EQ(rows[0]["confident"], false);
  EXPECT_EQ(rows[1]["flag"], "ok");
}

TEST(Relay, LabelsPacesAndAnotherLineAfterBadBytes) {
  vltest::Driver driver;
  // A label on the job fills in a moment that is missing or empty, as in the first event, but
  // never replaces one the engine names, as in the second.
  json job = kJob;
  job["momentLabel"] = "C";
  job["drone"] = false;
  std::string out =
      "bad \xff\xfe name\n"
      "@JSON {\"stage\":\"after-bad\",\"moment\":\"\"}\n"
      "@JSON {\"stage\":\"keeps\",\"moment\":\"A\"}\n"
      "@JSON {\"ramp\":\"easein\",\"dest\":\"/o/x.mov\"}\n";
  replay_relay(driver, job, out, "", nullptr);
  auto logs = driver.events("engine-log");
  ASSERT_EQ(logs.size(), 1u);
  // Each invalid byte becomes its own U+FFFD, which is EF BF BD in UTF-8, and the lines after it
  // are still parsed.
  EXPECT_EQ(logs[0]["line"], "bad \xEF\xBF\xBD\xEF\xBF\xBD name");
  auto events = driver.events("engine-event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["stage"], "after-bad");
  EXPECT_EQ(events[0]["moment"], "C");
  // A false drone value is left out rather than sent as false. Without batch settings there is no
  // requested pace either.
  EXPECT_FALSE(events[0].contains("drone"));
  EXPECT_FALSE(events[0].contains("requestedPace"));
  EXPECT_EQ(events[1]["moment"], "A");
  // Neither the output name nor any batch settings give a pace here, so "fast" is the last
  // fallback.
  EXPECT_EQ(events[2]["pace"], "fast");
}

TEST(Relay, SkippedClipsAndPanelJobsStayQuiet) {
  vltest::Driver driver;
  // For a skipped clip stdout yields no events, logs or rows, while stderr is still logged and
  // kept in the tail.
  ASSERT_TRUE(driver.fn("runtime_set", {{"skipped_files", {"/c/a.mov"}}}).ok);
  std::string moment = "@JSON {\"moment\":\"A\",\"in\":1}\nprogress\n";
  json answer = replay_relay(driver, kJob, moment, "still kept\n");
  EXPECT_TRUE(driver.events("engine-event").empty());
  EXPECT_EQ(driver.events("engine-log").size(), 1u);  // the stderr line
  EXPECT_EQ(answer["stderrTail"], json({"still kept"}));
  EXPECT_TRUE(driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"].empty());

  std::string staging = vltest::fresh_dir("relay-panel");
  // The job record must exist before the replay, since the relay checks each ramp's dest against
  // its staging directory and writes the outcome into it.
  ASSERT_TRUE(driver.fn("panel_ramp_job_add", {{"id", "p1"}, {"stagingDir", staging}}).ok);
  json job = kJob;
  job["panelRampId"] = "p1";
  std::string inside = staging + "/clip_easein_fast.mov";
  vltest::write_file(inside, "x");
  // The easeout skip is sent twice to show that its note is stored once. The moment lines at the
  // end must stay silent. Nothing here takes the clip off the skipped files, yet the panel job's
  // output is still recorded.
  std::string out = "@JSON {\"ramp\":\"easein\",\"dest\":\"" + inside + "\"}\n" +
                    "@JSON {\"ramp\":\"easeout\",\"skipped\":\"too short\"}\n" +
                    "@JSON {\"ramp\":\"easeout\",\"skipped\":\"too short\"}\n" + moment;
  answer = replay_relay(driver, job, out, "panel err\n");
  EXPECT_TRUE(driver.events("engine-event").empty());
  EXPECT_EQ(driver.events("engine-log").size(), 1u);
  EXPECT_EQ(answer["stderrTail"], json({"panel err"}));
  auto record = driver.fn("panel_ramp_job_get", {{"id", "p1"}}).value;
  EXPECT_EQ(record["stagedOutputs"], json({inside}));
  EXPECT_EQ(record["skipNotes"], json({"easeout: too short"}));
  EXPECT_TRUE(record["error"].is_null());

  // A dest outside the staging directory sets the record's error, which was null until now.
  replay_relay(driver, job, "@JSON {\"ramp\":\"easein\",\"dest\":\"/elsewhere/x.mov\"}\n", "");
  record = driver.fn("panel_ramp_job_get", {{"id", "p1"}}).value;
  EXPECT_EQ(record["error"], "The engine reported a ramp outside this job's private staging directory (job p1).");
}

TEST(Relay, PaceWordsOfOutputNames) {
  // The word must follow an underscore at the end of the name, once the last extension and a
  // three-digit counter are removed. So "_slow_002" gives "slow" but "_slow_02" gives nothing.
  // Matching is case-sensitive, and ".slow" has no underscore before the word.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/o/clip_easein_slow_002.mov", "slow"}, {"/o/clip_easein_medium.mov", "medium"},
      {"clip_fast", "fast"},                   {"/o/clip_easein.mov", std::nullopt},
      {"/o/clip_Slow.mov", std::nullopt},      {"/o/clip_slow_02.mov", std::nullopt},
      {"/o/.slow", std::nullopt},              {"/o/a.b_slow.mov", "slow"},
      {"/o/", std::nullopt},
  };
  for (const auto& [dest, word] : cases) EXPECT_EQ(vl::ramp_pace_word(dest), word) << dest;
}

}  // namespace
