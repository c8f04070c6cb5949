// Reopening saved jobs through the test driver: every way into a job, the job reply, moved
// footage relinked and saved back into the job, the diagnostics records, fresh opens against
// merges, and the recent-jobs listing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/portable_jobs.h"

namespace {

using nlohmann::json;

// Writes a file, creating its folders.
json field(vltest::Driver& driver, const std::string& name) {
  auto got = driver.fn("runtime_get", {{"fields", {name}}});
  EXPECT_TRUE(got.ok) << got.error;
  return got.value[name];
}

json row_reopen_driver(const std::string& file, const std::string& moment, int seq) {
  return json{{"file", file}, {"clip", "clip"}, {"moment", moment}, {"seq", seq}, {"flag", "ok"}, {"inS", 0.2},
              {"outS", 0.6},  {"srcFps", 25},   {"srcDuration", 1},  {"score", 0.5}, {"confident", true}};
}

// A saved job at root/Job with one row per clip in root/footage.
struct SavedJob {
  std::string root, job, clip;
};

SavedJob saved_job_reopen_driver(const std::string& label, json extra = json::object()) {
  SavedJob s;
  s.root = vl::canonical_or_given(vltest::fresh_dir(label));
  s.job = s.root + "/Job";
  s.clip = s.root + "/footage/a.mov";
  std::filesystem::create_directories(s.root + "/footage");
  std::filesystem::create_directories(s.job + "/data");
  vltest::place_source(s.clip, 0);
  json first = row_reopen_driver(s.clip, "A", 1);
  first.update(vltest::recorded_identity(s.clip, s.job));  // as a save records it
  json session = {{"rows", json::array({first})}, {"projectName", "Shoot"}};
  session.update(extra);
  vltest::place_file(s.job + "/data/session.json", session.dump());
  return s;
}

TEST(ReopenDriver, PathsWithoutJobsAnswerNullAndEveryWayInOpensTheJob) {
  vltest::Driver driver;
  SavedJob s = saved_job_reopen_driver("reopen-ways");
  EXPECT_TRUE(driver.cmd("reopen_session", {{"path", s.root + "/footage"}}).value.is_null());
  EXPECT_TRUE(driver.cmd("reopen_session", {{"path", s.clip}}).value.is_null());
  EXPECT_EQ(driver.cmd("reopen_session", {{"path", s.root + "/nothing"}}).error, "Session path no longer exists.");
  const std::string manifest = json{{"format", "vlmoments"}, {"conformFps", 29.97}, {"moments", json::array()}}.dump();
  vltest::place_file(s.job + "/Shoot.vlmoments", manifest);
  vltest::place_file(s.job + "/VL Moments/Shoot.vlmoments", manifest);
  vltest::place_file(s.job + "/XML/T1/Premiere Pro/Shoot_selects.xml", "<xmeml/>");
  for (const std::string& path : {s.job, s.job + "/data", s.job + "/data/session.json",
                                  s.job + "/VL Moments/Shoot.vlmoments", s.job + "/XML/T1/Premiere Pro/Shoot_selects.xml"}) {
    auto reply = driver.cmd("reopen_session", {{"path", path}});
    ASSERT_TRUE(reply.ok) << path << ": " << reply.error;
    ASSERT_TRUE(reply.value.is_object()) << path;
    EXPECT_EQ(reply.value["source"], "snapshot");
    EXPECT_EQ(reply.value["outputFolder"], s.job);
    EXPECT_EQ(reply.value["sessionPath"], s.job + "/data/session.json");
    EXPECT_EQ(reply.value["rampsFolder"], s.job + "/Ramps");
    EXPECT_EQ(reply.value["projectName"], "Shoot");
    EXPECT_EQ(reply.value["relinkRequired"], false);
    ASSERT_EQ(reply.value["rows"].size(), 1u);
    EXPECT_EQ(reply.value["rows"][0]["offline"], false);
  }
  auto reply = driver.cmd("reopen_session", {{"path", s.job}});
  EXPECT_EQ(reply.value["timeline"], (json{{"conformFps", "30000/1001"}, {"mediaRate", "conform"}}));
  EXPECT_EQ(reply.value["manifestPath"], s.job + "/Shoot.vlmoments");
  EXPECT_EQ(field(driver, "output_folder"), s.job);
  EXPECT_EQ(field(driver, "working_list"), json::array({s.clip}));

  auto diagnostics = driver.fn("diagnostics_get").value;
  EXPECT_EQ(diagnostics["processingStage"], "session");
  EXPECT_EQ(diagnostics["recentActions"].back(), "SESSION_OPENED");
  EXPECT_EQ(diagnostics["events"].back(), "SESSION_OPEN_OK");
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

TEST(ReopenDriver, LegacyReportAndOriginalsSources) {
  // With portable paths on, the gate itself refuses a corrupt session file; off, opening falls
  // back on the other sources.
  vltest::DriverOptions options;
  options.env = {"VL_PORTABLE_PATHS=0"};
  vltest::Driver driver(options);
  SavedJob s = saved_job_reopen_driver("reopen-sources");
  // A corrupt session with a legacy file: the legacy file is read.
  vltest::place_file(s.job + "/data/session.json", "{corrupt");
  vltest::place_file(s.job + "/Velloran_session.json", json{{"rows", json::array({row_reopen_driver(s.clip, "A", 1)})}}.dump());
  auto legacy = driver.cmd("reopen_session", {{"path", s.job}});
  ASSERT_TRUE(legacy.ok) << legacy.error;
  EXPECT_EQ(legacy.value["sessionPath"], s.job + "/Velloran_session.json");
  EXPECT_EQ(legacy.value["source"], "snapshot");

  // Originals records alone: the skeleton.
  std::filesystem::remove(s.job + "/Velloran_session.json");
  vltest::place_file(s.job + "/data/originals.json", R"({"version":1,"originals":{},"links":{}})");
  auto originals = driver.cmd("reopen_session", {{"path", s.job}});
  ASSERT_TRUE(originals.ok) << originals.error;
  EXPECT_EQ(originals.value["source"], "originals");
  EXPECT_EQ(originals.value["rows"], json::array());
  EXPECT_EQ(originals.value["timeline"], (json{{"unrecorded", true}}));

  // Both data files: the report wins; a report without moments is its own sentence.
  vltest::place_file(s.job + "/data/report.csv",
                     "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width\n");
  EXPECT_EQ(driver.cmd("reopen_session", {{"path", s.job}}).error, "report.csv holds no moments to reopen.");
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

TEST(ReopenDriver, NewProjectReopensEmptyAndExportsSequencesAreRaised) {
  vltest::Driver driver;
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("reopen-project"));
  auto made = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Fresh"}});
  ASSERT_TRUE(made.ok) << made.error;
  auto reply = driver.cmd("reopen_session", {{"path", parent + "/Fresh"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["source"], "snapshot");
  EXPECT_EQ(reply.value["rows"], json::array());
  EXPECT_EQ(reply.value["timeline"], (json{{"unrecorded", true}}));
  EXPECT_EQ(reply.value["relinkRequired"], false);
  EXPECT_FALSE(reply.value.contains("exportsStale"));

  const uint64_t big = 10000000000000ull;
  SavedJob s = saved_job_reopen_driver("reopen-seq", {{"exportsSeq", big}});
  vltest::place_file(s.job + "/data/exports-written.json", R"({"seq":9})");
  reply = driver.cmd("reopen_session", {{"path", s.job}, {"merge", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["exportsStale"], true);
  EXPECT_EQ(field(driver, "last_exports_seq"), big);
  auto saved = driver.cmd("save_session", {{"outputDir", s.job}, {"snapshot", {{"rows", json::array({row_reopen_driver(s.clip, "A", 1)})}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_GT(json::parse(vltest::read_file(s.job + "/data/session.json"))["exportsSeq"].get<uint64_t>(), big);
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

TEST(ReopenDriver, MovedFootageIsRelinkedAndSavedIntoTheJob) {
  vltest::Driver driver;
  auto job = vltest::make_portable_job("reopen-relink");
  const std::string root = vl::canonical_or_given(job.root);
  auto moved = vltest::move_footage(job, "deep/a/b/c/d/footage");
  const std::string job_folder = root + "/Job";

  auto reply = driver.cmd("reopen_session", {{"path", job_folder}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["relinkRequired"], true);
  EXPECT_EQ(reply.value["rows"][0]["offline"], true);

  auto blank = driver.cmd("relink_session", {{"path", job_folder}, {"searchRoot", "   "}});
  EXPECT_EQ(blank.error, "Choose a readable parent folder containing the moved footage.");
  auto trailing = driver.cmd("relink_session", {{"path", job_folder}, {"searchRoot", root + "/deep "}});
  EXPECT_EQ(trailing.error, "Choose a readable parent folder containing the moved footage.");
  EXPECT_EQ(driver.fn("diagnostics_get").value["events"].back(), "SESSION_RELINK_FAILED");

  auto relinked = driver.cmd("relink_session", {{"path", job_folder}, {"searchRoot", root + "/deep"}});
  ASSERT_TRUE(relinked.ok) << relinked.error;
  EXPECT_EQ(relinked.value["relinkRequired"], false);
  EXPECT_EQ(relinked.value["rows"][0]["file"], vl::canonical_or_given(moved[0]));
  EXPECT_EQ(relinked.value["rows"][0]["offline"], false);
  auto diagnostics = driver.fn("diagnostics_get").value;
  EXPECT_EQ(diagnostics["recentActions"].back(), "SESSION_RELINKED");
  EXPECT_EQ(diagnostics["events"].back(), "SESSION_RELINK_OK");

  auto outside = driver.cmd("save_relinked_paths", {{"path", root}});
  EXPECT_EQ(outside.error, "Session path is not part of the current working list or this job's generated media.");
  auto saved = driver.cmd("save_relinked_paths", {{"path", job_folder}});
  ASSERT_TRUE(saved.ok) << saved.error;
  ASSERT_TRUE(saved.value["rewrittenFiles"].is_array());
  bool manifest_rewritten = false;
  for (const auto& file : saved.value["rewrittenFiles"]) manifest_rewritten |= file.get<std::string>().ends_with(".vlmoments");
  EXPECT_TRUE(manifest_rewritten) << saved.value.dump();
  // The manifest was among them: the job's recent entry was written.
  auto listed = driver.cmd("recent_manifests");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value["jobs"].size(), 1u);
  EXPECT_EQ(listed.value["jobs"][0]["outputFolder"], job_folder);
  EXPECT_EQ(listed.value["jobs"][0]["missing"], false);

  // Opened again, the job needs no search.
  auto again = driver.cmd("reopen_session", {{"path", job_folder}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["relinkRequired"], false);
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

// A clip and its byte copy in one folder: the export writes the shared footage once, so the
// manifest names only the first, while the session holds both rows. With the folder moved, the
// reopen finds both in their new place; what it cannot find it names by its recorded path.
TEST(ReopenDriver, AByteCopyLeftOutOfTheManifestIsRelinkedWithItsMovedFolder) {
  vltest::Driver driver;
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("reopen-copy")) + "/Volume/Shoot";
  const std::string footage = root + "/footage";
  std::filesystem::create_directories(footage);
  const std::string first = footage + "/A001.mov";
  const std::string copy = footage + "/A001 copy.mov";
  vltest::place_source(first, 0);
  std::filesystem::copy_file(first, copy);
  auto created = driver.cmd("create_project", {{"parentFolder", root}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string job = created.value["outputFolder"];
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", {first, copy}}}).ok);
  json rows = json::array({row_reopen_driver(first, "A", 1), row_reopen_driver(copy, "A", 2)});
  ASSERT_TRUE(driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", rows}, {"projectName", "Shoot"}}}}).ok);
  ASSERT_TRUE(driver.cmd("flush_exports").ok);
  const json manifest = json::parse(vltest::read_file(job + "/Shoot.vlmoments"));
  ASSERT_EQ(manifest["moments"].size(), 1u) << manifest.dump();  // the copy is written once, from the first
  // Saved again, as every later change saves, with the manifest in place.
  ASSERT_TRUE(driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", rows}, {"projectName", "Shoot"}}}}).ok);
  ASSERT_TRUE(driver.cmd("flush_exports").ok);
  ASSERT_TRUE(driver.cmd("clear_working_list").ok);

  // Out of reach of the search near the job: found only under the folder the user chooses.
  const std::string elsewhere = vl::canonical_or_given(vltest::fresh_dir("reopen-copy-moved")) + "/Volume/Other/Drive";
  const std::string moved = elsewhere + "/footage";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::rename(footage, moved);
  auto reply = driver.cmd("reopen_session", {{"path", job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_EQ(reply.value["relinkRequired"], true) << reply.value["portablePaths"].dump();
  {
    // Not found near the job: named by their recorded paths, and found under the folder chosen.
    json unresolved = reply.value["portablePaths"]["unresolvedSources"];
    for (const json& path : unresolved) EXPECT_EQ(path.get<std::string>().rfind(footage + "/", 0), 0u) << unresolved.dump();
    reply = driver.cmd("relink_session", {{"path", job}, {"searchRoot", elsewhere}});
    ASSERT_TRUE(reply.ok) << reply.error;
  }
  EXPECT_EQ(reply.value["relinkRequired"], false) << reply.value["portablePaths"].dump();
  ASSERT_EQ(reply.value["rows"].size(), 2u) << reply.value["rows"].dump();
  std::vector<std::pair<std::string, bool>> files;
  for (const json& r : reply.value["rows"]) files.emplace_back(r["file"].get<std::string>(), r.value("offline", false));
  std::sort(files.begin(), files.end());
  const std::vector<std::pair<std::string, bool>> want = {{moved + "/A001 copy.mov", false}, {moved + "/A001.mov", false}};
  EXPECT_EQ(files, want);
}

// Byte copies of one clip in a sub-folder, one under the clip's own name: the search finds every
// copy under that name, and each recorded copy takes the file in its own place, never a file
// another row holds (two rows on one file would come back as one).
TEST(ReopenDriver, ByteCopiesInASubFolderAreEachRelinkedToTheirOwnPlace) {
  vltest::Driver driver;
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("reopen-copies")) + "/Volume";
  const std::string footage = root + "/Shoot";
  const std::vector<std::string> names = {"A001.mov", "sub/A001.mov", "sub/A001 copy.mov"};
  std::filesystem::create_directories(footage + "/sub");
  vltest::place_source(footage + "/A001.mov", 0);
  for (size_t i = 1; i < names.size(); ++i) std::filesystem::copy_file(footage + "/A001.mov", footage + "/" + names[i]);
  std::filesystem::create_directories(root + "/Projects");
  auto created = driver.cmd("create_project", {{"parentFolder", root + "/Projects"}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string job = created.value["outputFolder"];
  json rows = json::array();
  json list = json::array();
  for (const std::string& name : names) {
    rows.push_back(row_reopen_driver(footage + "/" + name, "", static_cast<int>(rows.size())));
    list.push_back(footage + "/" + name);
  }
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", list}}).ok);
  for (int save = 0; save < 2; ++save) {  // the second save, as every later change saves, with the manifest in place
    ASSERT_TRUE(driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", rows}, {"projectName", "Shoot"}}}}).ok);
    ASSERT_TRUE(driver.cmd("flush_exports").ok);
  }
  ASSERT_EQ(json::parse(vltest::read_file(job + "/Shoot.vlmoments"))["moments"].size(), 1u);
  ASSERT_TRUE(driver.cmd("clear_working_list").ok);
  const std::string moved = vl::canonical_or_given(vltest::fresh_dir("reopen-copies-moved")) + "/Drive/Shoot";
  std::filesystem::create_directories(moved + "/..");
  std::filesystem::rename(footage, moved);
  const std::string cache = job + "/data/resolution-cache.json";

  // Each case relinks with one chosen folder: what each recorded copy comes back as.
  struct Case {
    std::string label, chosen;
    json stale;  // a relink cache left by an earlier open (null: none)
    std::vector<std::string> want;  // per copy: its new place, or "offline"
    json issues;  // the relink's resolution issues
  } cases[] = {
      {"the moved folder", moved, nullptr, {moved + "/A001.mov", moved + "/sub/A001.mov", moved + "/sub/A001 copy.mov"},
       json::array()},
      {"only its sub-folder", moved + "/sub", nullptr, {"offline", moved + "/sub/A001.mov", moved + "/sub/A001 copy.mov"},
       {footage + "/A001.mov: the files with its bytes (" + moved +
        "/sub/A001.mov) are the places of other sources of this job"}},
      {"the moved folder, after a cache that gave two copies one file", moved,
       {{footage + "/A001.mov", moved + "/A001.mov"}, {footage + "/sub/A001.mov", moved + "/A001.mov"}},
       {moved + "/A001.mov", moved + "/sub/A001.mov", moved + "/sub/A001 copy.mov"}, json::array()},
  };
  for (const auto& c : cases) {
    auto opened = driver.cmd("reopen_session", {{"path", job}});
    ASSERT_TRUE(opened.ok) << opened.error;
    std::filesystem::remove(cache);  // what earlier cases and the open remembered
    if (!c.stale.is_null()) {
      vltest::place_file(cache, json{{"version", 1}, {"jobIdentity", opened.value["portablePaths"]["jobIdentity"]},
                      {"updatedUnixMs", 1}, {"resolvedPaths", c.stale}}.dump());
    }
    auto reply = driver.cmd("relink_session", {{"path", job}, {"searchRoot", c.chosen}});
    ASSERT_TRUE(reply.ok) << c.label << ": " << reply.error;
    std::vector<std::string> seen(names.size(), "missing");  // by the rows' sequence numbers
    for (const json& r : reply.value["rows"]) {
      seen.at(r["seq"].get<size_t>()) = r.value("offline", false) ? "offline" : r["file"].get<std::string>();
    }
    EXPECT_EQ(seen, c.want) << c.label << ": " << reply.value["rows"].dump();
    EXPECT_EQ(reply.value["portablePaths"]["resolutionIssues"], c.issues) << c.label;
    // Read back, the relink cache maps each recorded copy to the file it took.
    json remembered = json::object();
    for (size_t i = 0; i < names.size(); ++i) {
      if (c.want[i] != "offline") remembered[footage + "/" + names[i]] = c.want[i];
    }
    EXPECT_EQ(json::parse(vltest::read_file(cache))["resolvedPaths"], remembered) << c.label;
  }
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

// Sources that stay missing are named by their recorded paths, not their bare file names.
TEST(ReopenDriver, UnresolvedSourcesAreNamedByTheirPaths) {
  vltest::Driver driver;
  auto job = vltest::make_portable_job("reopen-unresolved", {.sources = 2});
  for (const std::string& source : job.sources) ::unlink(source.c_str());
  auto reply = driver.cmd("reopen_session", {{"path", job.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["relinkRequired"], true);
  json want = json::array();
  for (const std::string& source : job.sources) want.push_back(source);
  EXPECT_EQ(reply.value["portablePaths"]["unresolvedSources"], want);
}

TEST(ReopenDriver, FreshOpenReplacesTheLoadedJobAndMergeAddsToIt) {
  vltest::Driver driver;
  SavedJob one = saved_job_reopen_driver("reopen-merge-one");
  SavedJob two = saved_job_reopen_driver("reopen-merge-two");
  ASSERT_TRUE(driver.cmd("reopen_session", {{"path", one.job}}).ok);
  ASSERT_TRUE(driver.fn("runtime_set", {{"watch_folder", one.root + "/footage"}}).ok);
  const uint64_t watch = field(driver, "watch_generation").get<uint64_t>();
  const uint64_t generation = field(driver, "job_generation").get<uint64_t>();

  // The loaded job again: the watch keeps running.
  ASSERT_TRUE(driver.cmd("reopen_session", {{"path", one.job}}).ok);
  EXPECT_EQ(field(driver, "watch_folder"), one.root + "/footage");
  EXPECT_EQ(field(driver, "watch_generation"), watch);
  EXPECT_EQ(field(driver, "job_generation"), generation + 1);
  ASSERT_TRUE(driver.fn("runtime_set", {{"job_path_list", {"/kept"}}}).ok);

  // Merging keeps the loaded folder and adds the other job.
  ASSERT_TRUE(driver.cmd("reopen_session", {{"path", two.job}, {"merge", true}}).ok);
  EXPECT_EQ(field(driver, "output_folder"), one.job);
  EXPECT_EQ(field(driver, "job_folders"), json::array({one.job}));
  EXPECT_EQ(field(driver, "generated_media_roots"), json::array({one.job, two.job}));
  EXPECT_EQ(field(driver, "working_list"), json::array({one.clip, two.clip}));
  EXPECT_EQ(field(driver, "moment_results").size(), 2u);
  EXPECT_EQ(field(driver, "job_path_list"), json::array({"/kept"}));
  EXPECT_EQ(field(driver, "job_generation"), generation + 1);
  EXPECT_EQ(field(driver, "watch_folder"), one.root + "/footage");

  // Another job, fresh: the watch stops and everything is replaced.
  ASSERT_TRUE(driver.cmd("reopen_session", {{"path", two.job}, {"merge", false}}).ok);
  EXPECT_TRUE(field(driver, "watch_folder").is_null());
  EXPECT_EQ(field(driver, "watch_generation"), watch + 1);
  EXPECT_EQ(field(driver, "output_folder"), two.job);
  EXPECT_EQ(field(driver, "working_list"), json::array({two.clip}));
  EXPECT_EQ(field(driver, "moment_results").size(), 1u);
  EXPECT_EQ(field(driver, "job_path_list"), json::array());
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

TEST(RecentJobsDriver, ListingWithoutAFileWritesAnEmptyRegistry) {
  vltest::Driver driver;
  auto listed = driver.cmd("recent_manifests");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, (json{{"version", 1}, {"jobs", json::array()}}));
  const std::string path = driver.home() + "/Library/Application Support/com.dorwen.velloran.standalone/recent-jobs.json";
  EXPECT_EQ(vltest::read_file(path), "{\n  \"version\": 1,\n  \"jobs\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An export's update with a bad registry: a log line and a page warning, nothing returned.
  vltest::place_file(path, R"({"version":2,"jobs":[]})");
  EXPECT_EQ(driver.cmd("recent_manifests").error, "Recent jobs registry has an unsupported schema version.");
  SavedJob s = saved_job_reopen_driver("recent-export");
  vltest::place_file(s.job + "/Job.vlmoments", json{{"format", "vlmoments"}, {"moments", json::array()}}.dump());
  ASSERT_TRUE(driver.fn("update_recent_jobs_after_export", {{"jobFolder", s.job}}).ok);
  EXPECT_TRUE(driver.wait_err("Velloran: recent jobs registry update failed: Recent jobs registry has an unsupported schema version."));
  auto warning = driver.wait_event("batch-warning");
  EXPECT_EQ(warning.value["message"], "The job was written, but Recent jobs could not be updated.");

  // A good registry: the export adds the entry; removing it by its manifest path empties it.
  std::filesystem::remove(path);
  ASSERT_TRUE(driver.fn("update_recent_jobs_after_export", {{"jobFolder", s.job}}).ok);
  listed = driver.cmd("recent_manifests");
  ASSERT_EQ(listed.value["jobs"].size(), 1u);
  EXPECT_EQ(listed.value["jobs"][0]["outputFolder"], s.job);
  EXPECT_EQ(listed.value["jobs"][0]["projectName"], "Job");
  EXPECT_TRUE(driver.cmd("remove_recent_project", {{"path", "/matches/nothing"}}).value.is_null());
  EXPECT_EQ(driver.cmd("recent_manifests").value["jobs"].size(), 1u);
  EXPECT_TRUE(driver.cmd("remove_recent_project", {{"path", s.job + "/Job.vlmoments"}}).ok);
  EXPECT_EQ(driver.cmd("recent_manifests").value["jobs"].size(), 0u);
}

// A damaged registry (not JSON, cut short, a folder in its place) never keeps the Recent menus
// broken or new jobs out of them: the first listing or export that meets it sets it aside, says
// so once and starts a new list, which the export then fills.
TEST(RecentJobsDriver, DamagedRegistryIsSetAsideAndANewOneStarted) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> damage;
    const char* why;
    bool by_export;  // met first by an export's update rather than by a listing
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const std::string& path) { vltest::place_file(path, "{\"version\": 1, \"jobs\": [{\"manif"); }, "it is not valid JSON", false},
      {"a required key missing", [](const std::string& path) { vltest::place_file(path, R"({"jobs":[]})"); }, "it is not valid JSON", true},
      {"zeroed", [](const std::string& path) { vltest::place_file(path, std::string(64, '\0')); }, "it is not valid JSON", true},
      {"a folder", [](const std::string& path) { std::filesystem::create_directories(path + "/x"); }, "it could not be read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vltest::Driver driver;
    const std::string support = driver.home() + "/Library/Application Support/com.dorwen.velloran.standalone";
    const std::string path = support + "/recent-jobs.json";
    std::filesystem::create_directories(support);
    c.damage(path);
    SavedJob s = saved_job_reopen_driver("recent-damaged");
    vltest::place_file(s.job + "/Job.vlmoments", json{{"format", "vlmoments"}, {"moments", json::array()}}.dump());
    if (c.by_export) {
      ASSERT_TRUE(driver.fn("update_recent_jobs_after_export", {{"jobFolder", s.job}}).ok);
    } else {
      auto listed = driver.cmd("recent_manifests");
      ASSERT_TRUE(listed.ok) << listed.error;
      EXPECT_EQ(listed.value, (json{{"version", 1}, {"jobs", json::array()}}));
    }
    auto warning = driver.wait_event("batch-warning");
    ASSERT_TRUE(warning.ok) << warning.error;
    const std::string sentence = warning.value["message"];
    std::vector<std::string> asides;
    for (const auto& name : vltest::list_dir(support)) {
      if (name.rfind("recent-jobs.json.damaged-", 0) == 0) asides.push_back(name);
    }
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(sentence, "The Recent jobs list was damaged (" + std::string(c.why) + "); it was kept as " + asides[0] +
                            " and a new list was started.");
    EXPECT_TRUE(driver.wait_err("Velloran: " + sentence));
    // New jobs are recorded again, and the damage is not told twice.
    if (!c.by_export) {
      ASSERT_TRUE(driver.fn("update_recent_jobs_after_export", {{"jobFolder", s.job}}).ok);
    }
    auto listed = driver.cmd("recent_manifests");
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.value["jobs"].size(), 1u);
    EXPECT_EQ(listed.value["jobs"][0]["outputFolder"], s.job);
    EXPECT_EQ(driver.events("batch-warning").size(), 1u);
  }
}

}  // namespace
