// Dropping footage through the real dispatcher and driver: the start's reply and events, its
// refusals in the user's words, one start at a time, a start right after a stop, and a
// trims-first batch that announces its trims before its ramps.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/pressure.h"
#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vltest::ClockPump;
using vltest::events_named;
using vltest::is_event;
using vltest::wait_events;

// Sends start_batch and related commands through a Driver on generated footage, then compares the
// replies, the events, the files written and the runtime state. Tests that let a batch run keep a
// ClockPump beside the driver and wait for batch-finished before reading reports or counting
// events. Refusal tests compare whole sentences and then check that no batch was left behind,
// through the batch phase, the missing batch-state events or the untouched folders. This sentence
// is the refusal that the loser of two simultaneous starts must get.
constexpr const char* kActive = "A batch is already active. Pause or stop it before starting another.";

namespace fs = std::filesystem;

// The base asks for one fixed worker, which is what makes the engine counts in these tests
// predictable. Keys in extra replace the base ones, because update overwrites keys that already
// exist.
json xml_settings(json extra = json::object()) {
  json s = {{"outputMode", "xml"}, {"workers", 1}};
  s.update(extra);
  return s;
}

// Returns the rows below the header. Blank lines are dropped, so a newline at the end of the file
// does not count as a row when the size is compared with the number of results.
std::vector<std::string> data_lines(const std::string& csv) {
  auto lines = vltest::split_lines(csv);
  std::vector<std::string> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) out.push_back(lines[i]);
  }
  return out;
}

// Follows one batch of three clips from the reply to the last event, then checks what it left on
// disk, in the platform's record and in the runtime state.
TEST(BatchStartDriver, ShootRunsToItsEndWithEventsInOrder) {
  auto footage = vltest::make_batch_footage("start-shoot");
  vltest::Driver driver;
  // The pump is built on the driver, so the driver is declared first; locals are destroyed in
  // reverse order, which ends the pump while the driver still exists.
  ClockPump pump(driver);
  auto reply = driver.cmd("start_batch", {{"paths", {footage.shoot}}, {"settings", xml_settings()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  const std::string out = footage.shoot + "/Velloran Output";
  EXPECT_EQ(reply.value["fileCount"], 3);
  EXPECT_EQ(reply.value["outputDir"], out);
  EXPECT_EQ(reply.value["estimatedOutputBytes"], 10000000);
  EXPECT_EQ(reply.value["analysisWidth"], 1920);
  ASSERT_EQ(reply.value["files"].size(), 3u);
  std::vector<std::string> dirs;
  for (const auto& f : reply.value["files"]) dirs.push_back(f["relativeDir"]);
  EXPECT_EQ(dirs, (std::vector<std::string>{"A001", "A001", "B002"}));
  EXPECT_EQ(reply.value["files"][0]["file"], footage.shoot + "/A001/clip1.mov");
  EXPECT_EQ(reply.value["files"][0]["width"], 640);

  // The events are collected only after the batch has ended, so the list below is complete and its
  // last entry can be checked.
  ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
  auto seen = events_named(driver, {"batch-state", "engine-count", "job-complete", "batch-finished"});
  // Six is the smallest possible list: one batch-state, one engine-count, three job-complete and
  // one batch-finished. More engine-count events are allowed. This is an ASSERT because the next
  // lines index into the list.
  ASSERT_GE(seen.size(), 6u);
  EXPECT_TRUE(is_event(seen[0], "batch-state"));
  EXPECT_EQ(seen[0]["payload"]["phase"], "running");
  // The page gets the same summary twice, as the command's reply and inside the running event, and
  // the two must not differ.
  EXPECT_EQ(seen[0]["payload"]["summary"], reply.value);
  uint64_t ceiling = vl::default_engine_ceiling(vl::physical_cpu_count());
  // The first count is announced before an engine runs: none running, a target of 1 from the fixed
  // worker setting, and the initial mark.
  EXPECT_EQ(seen[1]["payload"],
            json({{"running", 0}, {"target", 1}, {"mode", "manual"}, {"ceiling", ceiling}, {"initial", true}}));
  std::vector<json> completes;
  for (const auto& e : seen) {
    if (is_event(e, "job-complete")) completes.push_back(e["payload"]);
  }
  ASSERT_EQ(completes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The counter already includes the clip being announced, so the three events carry 1, 2 and 3.
    EXPECT_EQ(completes[i]["completed"], i + 1);
    EXPECT_EQ(completes[i]["total"], 3);
    EXPECT_EQ(completes[i]["jobPhase"], "trims");
    EXPECT_EQ(completes[i]["success"], true) << completes[i].dump();
  }
  EXPECT_TRUE(is_event(seen.back(), "batch-finished"));
  const json finished = seen.back()["payload"];

  std::string csv = vltest::read_file(out + "/data/report.csv");
  auto lines = vltest::split_lines(csv);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width");
  // The result count in the final event must equal the rows in the report, so a row lost or
  // written twice shows up here.
  EXPECT_EQ(finished["results"], data_lines(csv).size());
  // No CSV whose name starts with "report-w" may remain once the batch has ended. A result of 0
  // from rfind with position 0 is a prefix test.
  for (const auto& name : vltest::list_dir(out + "/data")) {
    EXPECT_FALSE(name.rfind("report-w", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".csv") << name;
  }
  auto log = vltest::split_lines(vltest::read_file(out + "/data/engines.log"));
  ASSERT_FALSE(log.empty());
  // With one fixed worker the engine count never leaves 1, so the minimum, maximum and mean all
  // agree.
  EXPECT_EQ(log.back(), "engines: min 1 \u00B7 max 1 \u00B7 mean 1.0");
  auto acts = driver.platform_acts();
  // Other platform acts, such as the keep-awake ones below, share this list, so the notification
  // is searched for and not expected at a fixed place.
  EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [](const json& a) {
    return a.value("platform", "") == "notification" && a.value("title", "") == "Velloran \u2014 batch finished";
  }));
  // The keep-awake assertion was taken and let go.
  std::vector<std::string> keep_awake;
  for (const auto& a : acts) {
    if (a.value("platform", "") == "keep_awake") keep_awake.push_back(a["op"]);
  }
  // Comparing the whole list also catches a second acquire or a missing release, either of which a
  // search for the two words would let through.
  EXPECT_EQ(keep_awake, (std::vector<std::string>{"acquire", "release"}));

  auto runtime = driver.fn("runtime_get", {{"fields", {"batch_output_folders", "job_clips", "job_path_list",
                                                       "engine_target", "engines_auto", "live_analysis_width"}}});
  ASSERT_TRUE(runtime.ok) << runtime.error;
  EXPECT_EQ(runtime.value["batch_output_folders"], json({out}));
  EXPECT_EQ(runtime.value["job_clips"].size(), 3u);
  EXPECT_EQ(runtime.value["job_path_list"], json({footage.shoot}));
  // The numeric workers setting switched automatic engines off, and that choice is still in place
  // after the batch.
  EXPECT_EQ(runtime.value["engines_auto"], false);
  auto diagnostics = driver.fn("diagnostics_get");
  // The last clip run moved the stage on from "analysis".
  EXPECT_EQ(diagnostics.value["processingStage"], "validation");
  EXPECT_EQ(diagnostics.value["mediaSummaries"].size(), 3u);
  EXPECT_EQ(diagnostics.value["mediaSummaries"][0]["durationMs"], 4000);
  EXPECT_EQ(diagnostics.value["recentActions"], json({"BATCH_STARTED"}));
  // The events list holds other codes as well, so the successful probes are counted: one for each
  // of the three clips.
  auto probe_ok = std::count(diagnostics.value["events"].begin(), diagnostics.value["events"].end(), "MEDIA_PROBE_OK");
  EXPECT_EQ(probe_ok, 3);
}

// The width the page asks for is the width the engine analyses at: the engine itself reports it
// in its moment events and its report, and it would say 1280 had the width not been passed.
TEST(BatchStartDriver, TheEngineAnalysesAtTheRequestedWidth) {
  struct Case {
    uint32_t width;
    json settings;
    const char* setting;
  };
  // Each row also pairs a preset and a moments choice with the label the engine logs, so the test
  // shows that these settings reach the engine along with the width.
  const std::vector<Case> cases = {
      {1920, {{"preset", "runAndGun"}, {"moments", "single"}, {"analysisWidth", 1920}}, "setting=Action · Best"},
      {1280, {{"preset", "loose"}, {"moments", "all"}, {"analysisWidth", 1280}}, "setting=Shaky · All"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto footage = vltest::make_batch_footage("width-" + std::to_string(c.width));
    const std::string clip = footage.shoot + "/A001/clip1.mov";
    vltest::Driver driver;
    ClockPump pump(driver);
    // The page's Turbo switch sets the live width first; the batch then sends the same width.
    auto live = driver.cmd("start_batch", {{"paths", json::array()},
                                           {"settings", {{"analysisWidth", c.width}}},
                                           {"updateOnly", true}});
    ASSERT_TRUE(live.ok) << live.error;
    // A single clip is dropped, so exactly one analysis start is expected in both the events and
    // the log.
    auto reply = driver.cmd("start_batch", {{"paths", {clip}}, {"settings", xml_settings(c.settings)}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["analysisWidth"], c.width);
    ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
    const std::string data = reply.value["outputDir"].get<std::string>() + "/data";

    // Engine events are sorted by their content: a stage of "analysis-start" marks a start, and a
    // payload with an "in" key counts as a moment.
    std::vector<json> starts, moments;
    for (const auto& e : events_named(driver, {"engine-event"})) {
      const json& p = e["payload"];
      if (p.value("stage", "") == "analysis-start") starts.push_back(p);
      if (p.contains("in")) moments.push_back(p);
    }
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["analysisWidth"], c.width);
    // Without this the loop below would pass on an empty list and prove nothing about the width.
    // The check on the report rows further down guards its loop in the same way.
    ASSERT_FALSE(moments.empty());
    for (const auto& m : moments) EXPECT_EQ(m["analysisWidth"], c.width) << m.dump();

    auto log = vltest::split_lines(vltest::read_file(data + "/analysis-starts.log"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Analysis start: width=" + std::to_string(c.width) + ", engine pid="), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(c.setting), std::string::npos) << log[0];
    auto rows = data_lines(vltest::read_file(data + "/report.csv"));
    ASSERT_FALSE(rows.empty());
    // The width is the last column, so the text after the last comma is compared. A row without a
    // comma would be compared whole, since npos + 1 wraps to 0, and would fail.
    for (const auto& row : rows) EXPECT_EQ(row.substr(row.rfind(',') + 1), std::to_string(c.width)) << row;
  }
}

// Dropped things that are not video files at all are named for what they are: a link to a
// device, a loop of links, a named pipe, a socket; a dangling link is footage that is gone.
TEST(BatchStartDriver, ThingsThatAreNotFilesAreNamedForWhatTheyAre) {
  auto footage = vltest::make_batch_footage("start-not-files");
  const std::string zero = footage.root + "/zero.mov";
  // The links end in .mov, so their names look like footage and the refusal has to come from what
  // they lead to.
  fs::create_symlink("/dev/zero", zero);
  const std::string loop = footage.root + "/loop.mov";
  // Creating a symbolic link does not require its target to exist, which is why a link to itself,
  // and the dangling one below, can be made.
  fs::create_symlink(loop, loop);
  const std::string pipe_link = footage.root + "/pipe-link.mov";
  fs::create_symlink(footage.fifo_mov, pipe_link);
  const std::string dangling = footage.root + "/dangling.mov";
  fs::create_symlink(footage.root + "/gone.mov", dangling);
  vltest::Driver driver;
  // The rows that put a usable clip beside a device or a pipe show that one such path refuses the
  // whole drop; it is not skipped in favour of the good clip.
  const std::vector<std::pair<json, std::string>> refusals = {
      {{footage.other_mov, zero}, zero + " cannot be analysed: it is a link to a device (/dev/zero), not a video file."},
      {{zero}, zero + " cannot be analysed: it is a link to a device (/dev/zero), not a video file."},
      {{"/dev/null"}, "/dev/null cannot be analysed: it is a device, not a video file."},
      {{loop}, loop + " cannot be analysed: it is a symbolic link that loops back on itself, so it leads to no file."},
      {{footage.other_mov, footage.fifo_mov}, footage.fifo_mov + " cannot be analysed: it is a named pipe (FIFO), not a video file."},
      {{pipe_link}, pipe_link + " cannot be analysed: it is a link to a named pipe (FIFO) (" + footage.fifo_mov +
                        "), not a video file."},
      {{dangling}, "Input footage no longer exists."},
  };
  // All rows share one driver, so each row also shows that the refusal before it did not leave a
  // batch active.
  for (const auto& [paths, sentence] : refusals) {
    auto answer = driver.cmd("start_batch", {{"paths", paths}, {"settings", xml_settings()}});
    EXPECT_FALSE(answer.ok) << paths.dump();
    EXPECT_EQ(answer.error, sentence) << paths.dump();
  }
  // A refused start must not announce a batch, not even for a moment.
  EXPECT_TRUE(driver.events("batch-state").empty());
}

// Footage that holds no readable video is damaged: no proxy would help it, so the refusal says
// so, and beside good clips it is named as damaged and left out, never listed as waiting for a
// proxy; only camera RAW originals among the files left out make it a proxy question.
TEST(BatchStartDriver, DamagedVideosAreToldAsDamagedNotAsNeedingProxies) {
  auto footage = vltest::make_batch_footage("start-damaged");
  const std::string cut = footage.root + "/cut.mov";
  // The first 16384 bytes of a real clip make a file that has the right name and some content but
  // no readable video.
  vltest::write_file(cut, vltest::read_file(vltest::shoot_clip()).substr(0, 16384));
  const std::string raw = footage.root + "/A001.R3D";
  // The content is just the word "raw", so the file can be recognised as a camera original only by
  // its name.
  vltest::write_file(raw, "raw");
  vltest::Driver driver;
  // The wording depends on the mix: one damaged file is named, several are counted, and a single
  // RAW original among them turns the answer into the proxy sentence.
  const std::vector<std::pair<json, std::string>> refusals = {
      {{cut}, cut + " cannot be analysed: the video is damaged or empty."},
      {{cut, footage.empty_mov}, "None of the 2 videos can be analysed: each is damaged or empty."},
      {{cut, raw}, "Needs proxies \u2014 make full-length proxies at the same frame rate, then drop the proxy folder."},
  };
  // The order of the rows matters. The warning checked below names the empty file, which only the
  // second start dropped, although the warning belongs to the third.
  for (const auto& [paths, sentence] : refusals) {
    auto answer = driver.cmd("start_batch", {{"paths", paths}, {"settings", xml_settings()}});
    EXPECT_FALSE(answer.ok) << paths.dump();
    EXPECT_EQ(answer.error, sentence) << paths.dump();
  }
  // Only the RAW original waits for a proxy; the damaged file beside it is named as damaged.
  auto needs = driver.events("needs-proxies");
  // Three starts give one needs-proxies event, because the two with only damaged files must not
  // raise it.
  ASSERT_EQ(needs.size(), 1u);
  // The payload is a list even for a single file: the outer braces build an array that holds one
  // object.
  EXPECT_EQ(needs[0], json({{{"file", raw}, {"folder", footage.root}, {"format", "RED REDCODE RAW (.R3D)"}}}));
  for (const auto& state : driver.events("originals-state")) {
    for (const auto& need : state["needs"]) EXPECT_EQ(need["file"], raw) << state.dump();
  }
  // The job's originals records keep the damaged files the earlier starts met: beside the RAW
  // original, both are named as damaged.
  auto warnings = driver.events("batch-warning");
  // The first two starts were refused with the damage in their own sentence and sent no warning,
  // so only the mixed drop adds one.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "2 videos were left out, each damaged or empty: " + cut + ", " + footage.empty_mov + ".");

  // Beside a good clip the batch runs; the damaged ones are left out, named, and wait for nothing.
  vltest::Driver fresh;
  ClockPump pump(fresh);
  const std::string shoot = footage.root + "/Fresh";
  // The clips are copied into a folder of their own; dropping the fixture's root would bring in
  // the other files made above.
  fs::create_directories(shoot);
  fs::copy_file(footage.other_mov, shoot + "/good.mov");
  fs::copy_file(cut, shoot + "/cut.mov");
  auto started = fresh.cmd("start_batch", {{"paths", {shoot}}, {"settings", xml_settings()}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(vltest::wait_events(fresh, "batch-finished", 1));
  EXPECT_TRUE(fresh.events("needs-proxies").empty());
  for (const auto& state : fresh.events("originals-state")) EXPECT_TRUE(state["needs"].empty()) << state.dump();
  warnings = fresh.events("batch-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], shoot + "/cut.mov was left out: the video is damaged or empty.");
  // Only good.mov became a job; the damaged file is not reported as a failed one.
  EXPECT_EQ(fresh.events("job-complete").size(), 1u);
}

// Covers the refusals that depend on the footage and on the Ramps folder, then the live settings
// update, which takes no footage and starts no batch.
TEST(BatchStartDriver, RefusalsSayWhyInTheUsersWords) {
  auto footage = vltest::make_batch_footage("start-refusals");
  std::string raw_folder = footage.root + "/Raw";
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", raw_folder}).status, 0);
  vltest::write_file(raw_folder + "/A001.R3D", "raw");
  vltest::Driver driver;
  const std::string needs_proxies =
      "Needs proxies \u2014 make full-length proxies at the same frame rate, then drop the proxy folder.";
  struct Refusal {
    json paths;
    json settings;
    std::string sentence;
  };
  // The last two rows use a good clip, so the Ramps folder is the only thing left to refuse: first
  // for being a relative path, then for not existing.
  const std::vector<Refusal> refusals = {
      {json::array(), xml_settings(), "No footage was supplied."},
      {{footage.root + "/gone.mov"}, xml_settings(), "Input footage no longer exists."},
      {{footage.wav_folder}, xml_settings(), "No supported video files were found."},
      {{footage.fifo_mov}, xml_settings(), footage.fifo_mov + " cannot be analysed: it is a named pipe (FIFO), not a video file."},
      {{raw_folder}, xml_settings(), needs_proxies},
      {{footage.empty_mov}, xml_settings(), footage.empty_mov + " cannot be analysed: the video is damaged or empty."},
      {{footage.other_mov}, xml_settings({{"rampsFolder", "Ramps"}}), "Ramps folder must be an absolute folder path."},
      {{footage.other_mov}, xml_settings({{"rampsFolder", footage.root + "/NoRamps"}}),
       "The chosen Ramps folder is missing. Choose an existing folder or reset it to the project."},
  };
  for (const auto& r : refusals) {
    auto answer = driver.cmd("start_batch", {{"paths", r.paths}, {"settings", r.settings}});
    EXPECT_FALSE(answer.ok) << r.paths.dump();
    EXPECT_EQ(answer.error, r.sentence) << r.paths.dump();
  }
  // An update-only call changes settings for a running or coming batch, so one that also names
  // footage is refused instead of being taken as a start.
  auto live = driver.cmd("start_batch",
                         {{"paths", {footage.other_mov}}, {"settings", xml_settings()}, {"updateOnly", true}});
  EXPECT_EQ(live.error, "A live settings update cannot include footage.");

  // The RAW original was announced as needing a proxy before the refusal; the empty file, which
  // no proxy helps, was not.
  auto needs = driver.events("needs-proxies");
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0], json({{{"file", raw_folder + "/A001.R3D"}, {"folder", raw_folder}, {"format", "RED REDCODE RAW (.R3D)"}}}));
  // The plain starts that reached the pass (the pipe is refused before it, named).
  EXPECT_EQ(driver.events("originals-state").size(), 3u);
  EXPECT_EQ(driver.events("batch-state").size(), 0u);
  auto phase = driver.fn("runtime_get", {{"fields", {"batch_phase"}}});
  // Zero is also the phase read after a batch has ended, so the refusals left the state as it is
  // between batches.
  EXPECT_EQ(phase.value["batch_phase"], 0);

  auto width = driver.cmd("start_batch", {{"paths", json::array()},
                                          {"settings", {{"analysisWidth", 1000}}},
                                          {"updateOnly", true}});
  // An update-only call succeeds with an empty reply, because there is no batch to summarise.
  ASSERT_TRUE(width.ok) << width.error;
  EXPECT_TRUE(width.value.is_null());
  // A width of 1000 is not an error, but the live width reads 1920 afterwards.
  EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"live_analysis_width"}}}).value["live_analysis_width"], 1920);
  driver.cmd("start_batch", {{"paths", json::array()}, {"settings", {{"analysisWidth", 1280}}}, {"updateOnly", true}});
  // The same call with 1280 does change the value, so the 1920 above is not the result of live
  // updates being ignored.
  EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"live_analysis_width"}}}).value["live_analysis_width"], 1280);
}

// Names that are not UTF-8 (Latin-1 "café" from a card written elsewhere), of a file and of a
// folder, are refused at the drop, each named as shown; nothing is created or started.
TEST(BatchStartDriver, NamesThatAreNotUtf8AreRefusedAtTheDropEachNamed) {
  auto footage = vltest::make_batch_footage("start-latin1");
  const std::string drop = footage.root + "/Card";
  // The single byte E9 is é in Latin-1, but in UTF-8 it would have to be followed by continuation
  // bytes, so the name is invalid there.
  const std::string latin1 = "caf\xe9";
  fs::create_directories(drop + "/" + latin1 + " day");
  fs::create_directories(drop + "/good");
  fs::copy_file(vltest::shoot_clip(), drop + "/" + latin1 + ".mov");
  fs::copy_file(vltest::shoot_clip(), drop + "/" + latin1 + " day/clip.mov");
  // This clip has a good name and is not listed in the refusal, yet it does not start either while
  // it is dropped together with the others.
  fs::copy_file(vltest::shoot_clip(), drop + "/good/clip.mov");
  struct Case {
    std::string dropped;
    std::string message;
  };
  // In the messages the bad byte appears as EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD. The second row drops only the good folder in the same driver, so it also proves that
  // the refusal before it blocks nothing.
  const Case cases[] = {
      {drop, "Velloran cannot analyse footage whose name is not UTF-8; rename it and drop it again: " + drop +
                 "/caf\xef\xbf\xbd day/clip.mov, " + drop + "/caf\xef\xbf\xbd.mov."},
      {drop + "/good", ""},
  };
  vltest::Driver driver;
  ClockPump pump(driver);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    auto answer = driver.cmd("start_batch", {{"paths", {c.dropped}}, {"settings", xml_settings()}});
    // An empty message marks the row that must be accepted. Its batch is awaited so that the test
    // does not end in the middle of it.
    if (c.message.empty()) {
      ASSERT_TRUE(answer.ok) << answer.error;
      ASSERT_TRUE(vltest::wait_events(driver, "batch-finished", 1));
      continue;
    }
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.message);
    EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"batch_phase"}}}).value["batch_phase"], 0);
    // The output folder would be created inside the dropped one, so its absence shows that the
    // refusal came before anything was written.
    EXPECT_FALSE(fs::exists(c.dropped + "/Velloran Output"));
  }
}

// A folder whose own name is not UTF-8, reached through a link with a good name: a project made
// in it, a batch writing into it and a reopen of a job in it are refused in the drop's words,
// naming the folder as shown; nothing is made there.
TEST(BatchStartDriver, FoldersWhoseNameIsNotUtf8AreRefusedOnEveryRoad) {
  auto footage = vltest::make_batch_footage("start-latin1-output");
  // Two spellings of one folder: the raw bytes are needed to reach it on disk, and the other is
  // how a message must show it.
  const std::string latin1 = footage.root + "/Ausgabe \xe9";
  const std::string shown = footage.root + "/Ausgabe \xef\xbf\xbd";
  // A job with a session file is prepared so that the reopen below has something to find and is
  // refused for the folder's name, not for a missing job.
  fs::create_directories(latin1 + "/Job/data");
  vltest::write_file(latin1 + "/Job/data/session.json", R"({"rows":[]})");
  // The link's own name is plain ASCII, so a check of the path as given would let it pass; only
  // the resolved path reveals the bad name.
  fs::create_directory_symlink(latin1, footage.root + "/out-link");
  const std::string link = footage.root + "/out-link";
  vltest::Driver driver;
  ClockPump pump(driver);

  auto created = driver.cmd("create_project", {{"parentFolder", link}, {"projectName", "Shoot"}});
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, "Velloran cannot create a project in a folder whose name is not UTF-8; rename it and "
                           "choose it again: " + shown + ".");
  EXPECT_FALSE(fs::exists(latin1 + "/Shoot"));

  auto started = driver.cmd("start_batch", {{"paths", {footage.other_mov}}, {"settings", xml_settings({{"outputDir", link}})}});
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.error, "Velloran cannot write into an output folder whose name is not UTF-8; rename it and choose "
                           "it again: " + shown + ".");
  EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"batch_phase"}}}).value["batch_phase"], 0);
  // Only the prepared job may be there. This covers both the refused project and the refused batch
  // output.
  EXPECT_EQ(vltest::list_dir(latin1), std::vector<std::string>{"Job"});

  auto reopened = driver.cmd("reopen_session", {{"path", link + "/Job"}});
  EXPECT_FALSE(reopened.ok);
  // The message names the job by its resolved path, not through the link the command was given.
  EXPECT_EQ(reopened.error, "Velloran cannot open a job in a folder whose name is not UTF-8; rename it and open it "
                            "again: " + shown + "/Job.");
}

TEST(BatchStartDriver, TooLittleDiskIsRefusedBeforeAnythingRuns) {
  // The small file system makes the free space a known amount, whatever the machine's disk holds.
  // Mounting needs privileges, so the test is skipped where it cannot be done.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the 1 MiB tmpfs output folder needs root";
  auto footage = vltest::make_batch_footage("start-disk");
  std::string small = footage.root + "/small";
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", small}).status, 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
  }
  {
    // The inner block ends the driver before the folder is unmounted.
    vltest::Driver driver;
    auto answer = driver.cmd("start_batch", {{"paths", {footage.other_mov}}, {"settings", xml_settings({{"outputDir", small}})}});
    // The checks in this block are EXPECTs, which carry on after a failure; an ASSERT would return
    // from the test and leave the tmpfs mounted.
    EXPECT_FALSE(answer.ok);
    // The mount is 1 MiB, or 1048576 bytes, which the message rounds to 1.0 MB.
    EXPECT_EQ(answer.error, "The output needs approximately 12.0 MB but only 1.0 MB is free.");
    EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"batch_phase"}}}).value["batch_phase"], 0);
  }
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST(BatchStartDriver, TwoStartsAtOnceGiveOneBatch) {
  auto footage = vltest::make_batch_footage("start-twice");
  vltest::Driver driver;
  ClockPump pump(driver);
  json args = {{"paths", {footage.other_mov, footage.other_mov}}, {"settings", xml_settings()}};
  // Both lines are sent raw because cmd returns with the answer, so a second cmd would begin only
  // after the first start had been answered. The ids from 9001 up pick these two answers out of
  // the list.
  driver.send_line(json({{"id", 9001}, {"cmd", "start_batch"}, {"args", args}}).dump());
  driver.send_line(json({{"id", 9002}, {"cmd", "start_batch"}, {"args", args}}).dump());
  std::vector<json> answers;
  // Looks up to 600 times, 0.1 seconds apart, so it gives up after about a minute.
  for (int i = 0; i < 600 && answers.size() < 2; ++i) {
    // The answers are gathered afresh at each look; without the clear, an answer seen earlier
    // would be counted again and end the wait too soon.
    answers.clear();
    for (const auto& a : driver.answers()) {
      if (a.value("id", 0) >= 9001) answers.push_back(a);
    }
    if (answers.size() < 2) ::usleep(100000);
  }
  ASSERT_EQ(answers.size(), 2u);
  int summaries = 0, refused = 0;
  // Either request may win, so the outcomes are counted and not tied to an id. An answer with some
  // other error raises neither counter and fails the checks below.
  for (const auto& a : answers) {
    if (a.contains("reply")) {
      ++summaries;
      EXPECT_EQ(a["reply"]["fileCount"], 1);  // the same file named twice is one job
    } else if (a.value("error", "") == kActive) {
      ++refused;
    }
  }
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(refused, 1);
  ASSERT_TRUE(wait_events(driver, "batch-finished", 1));
  // The refused start must not announce a batch of its own, so one batch-state event is all there
  // is.
  EXPECT_EQ(driver.events("batch-state").size(), 1u);
}

TEST(BatchStartDriver, StartRightAfterAStopWaitsForTheStoppedBatch) {
  auto footage = vltest::make_batch_footage("start-after-stop");
  vltest::Driver driver;
  ClockPump pump(driver);
  auto first = driver.cmd("start_batch", {{"paths", {footage.shoot}}, {"settings", xml_settings()}});
  ASSERT_TRUE(first.ok) << first.error;
  // Waits for a sign of life from an engine, so that the stop hits a batch that is really working
  // and not one still being set up.
  ASSERT_TRUE(driver.wait_note([](const json& n) { return is_event(n, "engine-event") || is_event(n, "engine-log"); }));
  // The batch controls' stop: the phase becomes stopping, the engines are signalled and the
  // runner drains.
  ASSERT_TRUE(driver.cmd("stop_batch", json::object()).ok);
  // Sent without waiting for the first batch to finish. It must succeed and not get the
  // already-active refusal, because a batch that is stopping is waited for.
  auto second = driver.cmd("start_batch", {{"paths", {footage.other_mov}}, {"settings", xml_settings()}});
  ASSERT_TRUE(second.ok) << second.error;
  ASSERT_TRUE(wait_events(driver, "batch-finished", 2));
  auto seen = events_named(driver, {"batch-state", "batch-finished"});
  // The exact five are: first batch running, stopping, first batch finished, second batch running,
  // second batch finished. The second start may not be announced before the first batch has ended.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]["payload"]["summary"]["batchId"], first.value["batchId"]);
  EXPECT_EQ(seen[1]["payload"], (json{{"phase", "stopping"}}));
  EXPECT_TRUE(is_event(seen[2], "batch-finished"));
  EXPECT_EQ(seen[2]["payload"]["stopped"], true);
  EXPECT_TRUE(is_event(seen[3], "batch-state"));
  EXPECT_EQ(seen[3]["payload"]["summary"]["batchId"], second.value["batchId"]);
  EXPECT_TRUE(is_event(seen[4], "batch-finished"));
  // The default covers a payload without the key, so a normal finish may either omit "stopped" or
  // send false.
  EXPECT_NE(seen[4]["payload"].value("stopped", false), true);
  EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"batch_phase"}}}).value["batch_phase"], 0);
}

TEST(BatchStartDriver, TrimsFirstBatchAnnouncesTrimsBeforeRamps) {
  auto footage = vltest::make_batch_footage("start-trims-first");
  vltest::Driver driver;
  ClockPump pump(driver);
  // A ramp choice together with trimsFirst splits the work in two phases, and each job-complete
  // event names its phase in jobPhase.
  auto reply = driver.cmd("start_batch", {{"paths", {footage.shoot}},
                                          {"settings", xml_settings({{"ramps", {"easein"}}, {"trimsFirst", true}})}});
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_TRUE(wait_events(driver, "batch-finished", 1, 10));
  auto seen = events_named(driver, {"job-complete", "trims-ready"});
  auto ready = std::find_if(seen.begin(), seen.end(), [](const json& e) { return is_event(e, "trims-ready"); });
  // Must hold before the iterator is read; the lines below dereference it and compare positions
  // with it.
  ASSERT_NE(ready, seen.end());
  // The counter starts over for the ramps: at this moment none of the three is done.
  EXPECT_EQ((*ready)["payload"]["completed"], 0);
  EXPECT_EQ((*ready)["payload"]["total"], 3);
  // The list keeps the order of the events, so comparing iterators compares times: trims
  // completions must lie before the announcement and ramp completions after it.
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    if (is_event(*it, "job-complete") && (*it)["payload"]["jobPhase"] == "ramps") {
      EXPECT_GT(it, ready);
    }
    if (is_event(*it, "job-complete") && (*it)["payload"]["jobPhase"] == "trims") {
      EXPECT_LT(it, ready);
    }
  }
  auto acts = driver.platform_acts();
  // The user is also told outside the page that editing can begin, so the notification is looked
  // for by its body text.
  EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [](const json& a) {
    return a.value("platform", "") == "notification" &&
           a.value("body", "") == "You can start editing now. Speed ramps are rendering in the background.";
  }));
}

}  // namespace
