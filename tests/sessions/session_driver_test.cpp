// Projects and sessions through the test driver: creating a project, the reset, saving the
// review (order, deduplication, identities, late and dropped saves, failures, backups, safety
// saves, shared folders) and the report table of a real batch.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/projects.h"

namespace {

using nlohmann::json;

// Two small source files beside the project, known to the working list.
std::vector<std::string> add_sources(vltest::Driver& driver, const vltest::DriverProject& p, int count = 2) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    // Sizes differ, 100 and 101 bytes for the default two; the identity test relies on clip0
    // having 100.
    files.push_back(p.parent + "/clip" + std::to_string(i) + ".mov");
    vltest::write_file(files.back(), std::string(100 + i, 'x'));
  }
  // Sets the working list, since a save refuses an existing source outside it. EXPECT and not
  // ASSERT, because ASSERT returns without a value and would not compile in a function that
  // returns one.
  EXPECT_TRUE(driver.fn("runtime_set", {{"working_list", files}}).ok);
  return files;
}

// A session row that keeps one second, from in to in + 1. The clip name is the same for each row
// built here, so file and moment tell rows apart, and seq ranks two rows that agree in both.
json row_session_driver(const std::string& file, const std::string& moment, int seq, double in = 1) {
  return json{{"file", file},   {"clip", "clip"}, {"moment", moment}, {"seq", seq},       {"flag", "ok"},
              {"inS", in},      {"outS", in + 1}, {"srcFps", 25},     {"srcDuration", 10}, {"score", 0.5},
              {"confident", true}, {"rampPaths", json::object()}, {"ramps", json::array()}};
}

// Without seq the saveSeq argument is left out altogether, so a test that does not care about late
// saves can save again and again without counting.
vltest::DriverAnswer save(vltest::Driver& driver, const std::string& folder, const json& snapshot,
                          std::optional<uint64_t> seq = std::nullopt) {
  json args{{"outputDir", folder}, {"snapshot", snapshot}};
  if (seq) args["saveSeq"] = *seq;
  return driver.cmd("save_session", args);
}

// Whether every object of the value, as written, has its keys in ascending byte order.
bool keys_sorted(const nlohmann::ordered_json& value) {
  // ordered_json keeps the keys in the order of the text; plain json sorts them while parsing and
  // would hide a wrong order.
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), [](const nlohmann::ordered_json& v) { return keys_sorted(v); });
  }
  if (!value.is_object()) return true;
  std::string last;
  // The first key has no predecessor: compared with the empty start value of last, an empty first
  // key would count as out of order.
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first && !(last < it.key())) return false;
    first = false;
    last = it.key();
    if (!keys_sorted(it.value())) return false;
  }
  return true;
}

std::vector<std::string> backups_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : vltest::list_dir(folder + "/data")) {
    // The hyphen keeps session.json itself out of the list.
    if (name.rfind("session-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(CreateProject, MakesTheFolderAndLoadsIt) {
  vltest::DriverOptions options;
  // A POSIX zone string counts westward, so UTC-02:00 is a zone two hours ahead of UTC; savedAt
  // must then end in +02:00.
  options.env = {"TZ=UTC-02:00"};
  vltest::Driver driver(options);
  // The name is cleaned before use: the outer blanks go, and so do the colon, the slash and the
  // question mark, which leaves MyShoot 2024.
  vltest::DriverProject p = vltest::make_driver_project(driver, "create-main", "  My:Shoot/ 2024?  ");
  const std::string folder = p.parent + "/MyShoot 2024";
  EXPECT_EQ(p.reply, (json{{"projectName", "MyShoot 2024"}, {"outputFolder", folder}, {"rampsFolder", folder + "/Ramps"}}));
  // Beside the job lock of the journalled write.
  EXPECT_EQ(vltest::list_dir(folder),
            (std::vector<std::string>{".velloran-job-hold", ".velloran-portable.lock", "Ramps", "data"}));
  const std::string text = vltest::session_text(folder);
  json session = json::parse(text);
  std::vector<std::string> keys;
  const auto as_written = nlohmann::ordered_json::parse(text);
  for (auto it = as_written.begin(); it != as_written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "approvedKeys", "editedKeys", "outputFolder", "projectName",
                                            "rampsFolder", "rows", "runReportsSeen", "savedAt"}));
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(session["rows"], json::array());
  EXPECT_EQ(session["runReportsSeen"], json::array());
  EXPECT_EQ(session["outputFolder"], folder);
  const std::string saved = session["savedAt"];
  EXPECT_EQ(saved.substr(saved.size() - 6), "+02:00") << saved;
  EXPECT_EQ(saved[10], 'T');
  // The loaded job is the new project.
  auto state = driver.fn("runtime_get", {{"fields", {"output_folder", "generated_media_roots", "job_folders", "active_job",
                                                     "working_list"}}});
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.value["output_folder"], folder);
  EXPECT_EQ(state.value["generated_media_roots"], json::array({folder}));
  EXPECT_EQ(state.value["job_folders"], json::array({folder}));
  EXPECT_EQ(state.value["working_list"], json::array());
  EXPECT_EQ(state.value["active_job"]["projectName"], "MyShoot 2024");
  EXPECT_EQ(state.value["active_job"]["outputDir"], folder);
  EXPECT_EQ(state.value["active_job"]["rampsFolder"], folder + "/Ramps");

  // Through a link: the project lands in the target and every path is canonical.
  std::string link = vltest::fresh_dir("create-link-holder") + "/parent-link";
  ASSERT_EQ(::symlink(p.parent.c_str(), link.c_str()), 0);
  // None of these three characters may stay in a name, and a name with nothing left falls back to
  // Velloran. The folder is reported under the real parent, not under parent-link.
  auto linked = driver.cmd("create_project", {{"parentFolder", link}, {"projectName", "<>|"}});
  ASSERT_TRUE(linked.ok) << linked.error;
  EXPECT_EQ(linked.value["projectName"], "Velloran");
  EXPECT_EQ(linked.value["outputFolder"], p.parent + "/Velloran");
}

TEST(CreateProject, FailuresLeaveNothingBehind) {
  vltest::Driver driver;
  // Error texts quote the path, so the parent is made canonical first; otherwise a link on the way
  // to the test folder would make them differ.
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("create-fail"));
  vltest::write_file(parent + "/file.txt", "x");
  ASSERT_TRUE(std::filesystem::create_directory(parent + "/Taken"));
  // A link to nowhere looks absent to a check that follows links, yet the name is taken, so the
  // failure comes from making the folder itself.
  ASSERT_EQ(::symlink((parent + "/nowhere").c_str(), (parent + "/Dangling").c_str()), 0);
  // The two dotted names shrink to .. and ., which exist in any folder, so they are refused as
  // taken. Used as given, they would place the job's folders in the parent's own parent or in the
  // parent itself.
  struct Case {
    std::string parent, name, error;
  } cases[] = {
      {parent + "/missing", "P", "Project parent folder no longer exists."},
      {parent + "/file.txt", "P", "Choose a folder in which to create the project."},
      {parent, "Taken", parent + "/Taken already exists. Choose another name or parent folder."},
      {parent, ". ..", parent + "/.. already exists. Choose another name or parent folder."},
      {parent, ". .", parent + "/. already exists. Choose another name or parent folder."},
      {parent, "Dangling", "Could not create the project folder: File exists"},
  };
  for (const auto& c : cases) {
    auto reply = driver.cmd("create_project", {{"parentFolder", c.parent}, {"projectName", c.name}});
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
  EXPECT_EQ(vltest::list_dir(parent), (std::vector<std::string>{"Dangling", "Taken", "file.txt"}));
  // A project named .. would have put its Ramps folder here.
  EXPECT_FALSE(vltest::file_exists(vl::canonical_or_given(parent + "/..") + "/Ramps"));

  // A project folder too deep for the job's files (its Ramps folder alone would pass the
  // system's limit) is refused before anything is made.
  std::string deep = parent + "/deep";
  // 4,012 characters: the project folder (plus "/" and 80 characters) still fits the system's
  // limit of 4,095, its Ramps folder does not.
  while (deep.size() < 4012) deep += "/" + std::string(200, 'd');
  // Index 4011 is the last character of a path cut to 4,012. Should it be a slash, one more
  // character is kept, so that the path ends in a folder name and not in a slash.
  deep.resize(deep[4011] == '/' ? 4013 : 4012);
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  // With the name cut to 80 characters the project folder has 4,012 + 1 + 80 = 4,093 characters
  // and fits, while /Ramps brings it to 4,099. The message shows the last 60 characters of the
  // folder after an ellipsis, all of them from the name. Just its start is compared, as the length
  // of the deepest path follows.
  auto too_long = driver.cmd("create_project", {{"parentFolder", deep}, {"projectName", std::string(91, 'p')}});
  EXPECT_EQ(too_long.error.rfind("The job folder \u2026" + std::string(60, 'p') +
                                     " lies too deep on its disk: the job's deepest file would have a path of ",
                                 0),
            0u)
      << too_long.error;
  EXPECT_TRUE(vltest::list_dir(deep).empty());

  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_phase", 1}}).ok);
  EXPECT_EQ(driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "New"}}).error,
            "Wait for the current operation to finish before creating a project.");
  EXPECT_FALSE(vltest::file_exists(parent + "/New"));
  // The reset is not refused while a batch runs.
  EXPECT_TRUE(driver.cmd("clear_working_list").ok);
}

TEST(ClearWorkingList, EmptiesTheJobAndRaisesTheGenerations) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "clear-main");
  auto files = add_sources(driver, p);
  // This save fills moment_results and job_clips and leaves an export request to repeat, so the
  // reset has something to clear.
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array({row_session_driver(files[0], "", 1)})}}).ok);
  // The save's export request reaches the worker; retry_exports would repeat it now.
  ASSERT_TRUE(vltest::eventually([&] { return driver.fn("exports_state").value.value("lastFinished", false); }));
  // The fields that the save does not fill are set by hand; a list that was empty before the reset
  // would prove nothing.
  ASSERT_TRUE(driver.fn("runtime_set", {{"job_path_list", {p.parent}}, {"swept_sources", {files[1]}}, {"watch_folder", p.parent}}).ok);
  const std::vector<std::string> fields{"working_list", "generated_media_roots", "moment_results", "swept_sources",
                                        "job_clips", "output_folder", "job_folders", "active_job", "job_path_list",
                                        "watch_folder", "retry_export_request", "job_generation",
                                        "prefetch_generation", "watch_generation"};
  auto before = driver.fn("runtime_get", {{"fields", fields}}).value;
  EXPECT_EQ(before["moment_results"].size(), 1u);
  EXPECT_FALSE(before["retry_export_request"].is_null());
  ASSERT_TRUE(driver.cmd("clear_working_list").ok);
  auto after = driver.fn("runtime_get", {{"fields", fields}}).value;
  for (const char* list : {"working_list", "generated_media_roots", "moment_results", "swept_sources", "job_clips",
                           "job_folders", "job_path_list"}) {
    EXPECT_EQ(after[list], json::array()) << list;
  }
  for (const char* none : {"output_folder", "active_job", "watch_folder", "retry_export_request"}) {
    EXPECT_EQ(after[none], nullptr) << none;
  }
  // Each counter goes up by one and does not restart, so a number noted before the reset no longer
  // matches.
  for (const char* counter : {"job_generation", "prefetch_generation", "watch_generation"}) {
    EXPECT_EQ(after[counter].get<uint64_t>(), before[counter].get<uint64_t>() + 1) << counter;
  }
  auto retry = driver.cmd("retry_exports");
  ASSERT_TRUE(retry.ok) << retry.error;
  EXPECT_EQ(retry.value, false);  // nothing of the previous job is repeated
  // With nothing loaded the reset still succeeds.
  EXPECT_TRUE(driver.cmd("clear_working_list").ok);
}

TEST(SaveSession, WritesSortedDedupedRowsAndInstallsResults) {
  vltest::DriverOptions options;
  // Switches portable paths off: the identity fields sent with a row are then removed. With them
  // on they are worked out anew, which the identity test covers.
  options.env = {"VL_PORTABLE_PATHS=0"};
  vltest::Driver driver(options);
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-main");
  auto files = add_sources(driver, p);
  // Two rows with the same file and moment; the one with the larger seq is to survive. Sent as seq
  // 3, 4, 5, the rows are stored as 4, 5.
  json dup_low = row_session_driver(files[0], "A", 3, 1);
  json dup_high = row_session_driver(files[0], "A", 5, 2);
  json other = row_session_driver(files[1], "", 4);
  other["fingerprint"] = "abc";
  other["sizeBytes"] = 7;
  other["nested"] = json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  // sessionOnly and originalsStore are sent but must not reach session.json. The colon in the
  // project name is dropped, and the manifest path is built from the cleaned name, while the job
  // folder keeps its old name.
  json snapshot{{"projectName", "Renamed:Shoot"}, {"sessionOnly", false}, {"originalsStore", {{"x", 1}}},
                {"rows", json::array({dup_low, other, dup_high})}, {"editedKeys", json::array()},
                {"savedAt", "2025-01-02T03:04:05.000Z"}, {"appVersion", "0.3"}, {"xmlTimelines", "master"}};
  auto reply = save(driver, p.folder, snapshot, 5);
  ASSERT_TRUE(reply.ok) << reply.error;
  // A finished save answers null, and so does a dropped one below; the file tells which it was.
  EXPECT_EQ(reply.value, nullptr);
  const std::string text = vltest::session_text(p.folder);
  json stored = json::parse(text);
  EXPECT_TRUE(keys_sorted(nlohmann::ordered_json::parse(text)));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_FALSE(stored.contains("sessionOnly"));
  EXPECT_FALSE(stored.contains("originalsStore"));
  EXPECT_EQ(stored["projectName"], "RenamedShoot");
  EXPECT_EQ(stored["outputFolder"], p.folder);
  EXPECT_EQ(stored["rampsFolder"], p.folder + "/Ramps");
  EXPECT_EQ(stored["manifestPath"], p.folder + "/RenamedShoot.vlmoments");
  EXPECT_TRUE(stored["exportsSeq"].is_number_unsigned());
  ASSERT_EQ(stored["rows"].size(), 2u);
  EXPECT_EQ(stored["rows"][0]["file"], files[1]);  // the seq 5 row took the place of the seq 3 one, after
  EXPECT_EQ(stored["rows"][1]["seq"], 5);
  EXPECT_FALSE(stored["rows"][0].contains("fingerprint"));  // portable paths off: identity removed
  EXPECT_FALSE(stored["rows"][0].contains("sizeBytes"));

  auto state = driver.fn("runtime_get", {{"fields", {"moment_results", "job_clips", "active_job", "last_save_seq",
                                                     "queued_exports_seq"}}}).value;
  // Results and row order are taken from the rows as sent, before the deduplication.
  EXPECT_EQ(state["moment_results"].size(), 3u);
  EXPECT_EQ(state["job_clips"], json::array({json::array({files[0], "A"}), json::array({files[1], ""}),
                                             json::array({files[0], "A"})}));
  EXPECT_EQ(state["last_save_seq"], 5);
  EXPECT_EQ(state["queued_exports_seq"], stored["exportsSeq"]);
  EXPECT_EQ(state["active_job"]["xmlTimelines"], "");  // "master" leaves the choice empty
  EXPECT_EQ(state["active_job"]["rampsFolder"], p.folder + "/Ramps");

  // Later saves with a sequence that is not larger are dropped: null, nothing written.
  for (uint64_t late : {4, 5, 0}) {
    // The last saved sequence is 5, so 4 is older, 5 is a repeat, and 0 has no special meaning:
    // each is dropped.
    auto dropped = save(driver, p.folder, json{{"rows", json::array()}}, late);
    ASSERT_TRUE(dropped.ok) << dropped.error;
    EXPECT_EQ(dropped.value, nullptr);
    EXPECT_EQ(vltest::session_text(p.folder), text) << late;
  }
  // A negative sequence is not dropped in silence like a late one: it is refused as an invalid
  // argument, with an error.
  EXPECT_EQ(driver.cmd("save_session", {{"outputDir", p.folder}, {"snapshot", json::object()}, {"saveSeq", -1}})
                .error.rfind("invalid args", 0),
            0u);
  // A save without a sequence is never dropped for it; a null snapshot is an empty session.
  ASSERT_TRUE(save(driver, p.folder, nullptr).ok);
  // rows is missing altogether, not an empty list: the save neither adds one of its own nor keeps
  // the old one.
  EXPECT_FALSE(json::parse(vltest::session_text(p.folder)).contains("rows"));
}

TEST(SaveSession, IdentityFieldsRecomputedWithPortablePaths) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-identity");
  auto files = add_sources(driver, p, 1);
  json r = row_session_driver(files[0], "", 1);
  // A wrong size on purpose: the save must replace it with the file's real 100 bytes.
  // originalSource, on the other hand, must come through as sent.
  r["sizeBytes"] = 1;
  r["originalSource"] = "/keep/this.mov";
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array({r})}}).ok);
  json stored = json::parse(vltest::session_text(p.folder))["rows"][0];
  EXPECT_EQ(stored["sizeBytes"], 100);
  EXPECT_EQ(stored["sourceRelative"], "../clip0.mov");
  EXPECT_EQ(stored["originalSource"], "/keep/this.mov");
  EXPECT_TRUE(stored["fingerprint"].is_string());
  // The row was sent with srcDuration 10 and no durationSeconds; the save adds it.
  EXPECT_EQ(stored["durationSeconds"], 10);
}

TEST(SaveSession, RefusalsNameTheirCause) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-fail");
  auto files = add_sources(driver, p, 1);
  const std::string stranger = p.parent + "/stranger.mov";
  vltest::write_file(stranger, "x");
  const std::string elsewhere = vl::canonical_or_given(vltest::fresh_dir("save-fail-elsewhere"));
  const std::string original = vltest::session_text(p.folder);
  // An existing file outside the working list and an offline one get different errors:
  // stranger.mov is on disk, offline.mov is not. The folder errors differ too: an empty or missing
  // folder counts as no folder, an existing foreign one as not part of the job.
  struct Case {
    const char* name;
    std::string folder;
    json snapshot;
    std::string error;
  } cases[] = {
      {"no folder", "", json::object(), "No output folder for this session."},
      {"missing folder", p.parent + "/gone", json::object(), "No output folder for this session."},
      {"another folder", elsewhere, json::object(), "Session folder is not part of the current job."},
      {"source outside the list", p.folder, json{{"rows", json::array({row_session_driver(stranger, "", 1)})}},
       "Source is not part of the current working list."},
      {"offline stranger", p.folder, json{{"rows", json::array({row_session_driver(p.parent + "/offline.mov", "", 1)})}},
       p.parent + "/offline.mov is not a clip of this job."},
      {"relative ramps", p.folder, json{{"rampsFolder", "Ramps"}}, "Ramps folder must be an absolute folder path."},
      {"not an object", p.folder, json(5), "Session save stopped: the snapshot is not an object"},
  };
  for (const auto& c : cases) {
    auto reply = save(driver, c.folder, c.snapshot);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
  EXPECT_EQ(vltest::session_text(p.folder), original);

  // Job files in the way: two unrecorded manifests, originals that are not JSON, a data folder
  // that is a file, a session file that is a folder.
  vltest::write_file(p.folder + "/A.vlmoments", "{}");
  vltest::write_file(p.folder + "/B.vlmoments", "{}");
  // With two manifests and none recorded, the save cannot choose. Once B is removed, the one left
  // is no obstacle: the last save of this test succeeds with A still there.
  EXPECT_EQ(save(driver, p.folder, json::object()).error,
            "Multiple .vlmoments manifests found in " + p.folder +
                " and none is recorded for this job. Open it from Recent or remove the unrelated manifest.");
  ::unlink((p.folder + "/B.vlmoments").c_str());
  vltest::write_file(p.folder + "/data/originals.json", "[not json");
  EXPECT_EQ(save(driver, p.folder, json::object()).error,
            "Cannot read originals.json: parse error at line 1, column 3: syntax error while parsing value - "
            "invalid literal; last read: '[no'");
  ::unlink((p.folder + "/data/originals.json").c_str());
  ::unlink((p.folder + "/data/session.json").c_str());
  // The file had to go first, since mkdir cannot take a name in use. Now a folder holds the name,
  // and the save must fail and name it.
  ASSERT_EQ(::mkdir((p.folder + "/data/session.json").c_str(), 0755), 0);
  auto blocked = save(driver, p.folder, json::object());
  EXPECT_FALSE(blocked.ok);
  EXPECT_NE(blocked.error.find("session.json"), std::string::npos) << blocked.error;
  // The same one level up: data itself is a file, so the save has no folder to write into.
  std::filesystem::remove_all(p.folder + "/data");
  vltest::write_file(p.folder + "/data", "a file");
  auto no_data = save(driver, p.folder, json::object());
  EXPECT_FALSE(no_data.ok);
  EXPECT_NE(no_data.error.find(p.folder + "/data"), std::string::npos) << no_data.error;
  // The offline row of a loaded result is accepted.
  ::unlink((p.folder + "/data").c_str());
  // The row refused above as an offline stranger is accepted once its file is among the loaded
  // results. The save also makes the data folder anew, as nothing is left in its place.
  ASSERT_TRUE(driver.fn("runtime_set", {{"moment_results", json::array({{{"file", p.parent + "/offline.mov"}}})}}).ok);
  auto known = save(driver, p.folder, json{{"rows", json::array({row_session_driver(p.parent + "/offline.mov", "", 1)})}});
  EXPECT_TRUE(known.ok) << known.error;
}

TEST(SaveSession, BackupsWhenRowsGoAndAtMostTen) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-backups");
  auto files = add_sources(driver, p, 1);
  json five = json::array();
  // Moments A to E, so that no two rows share file and moment and none falls to the deduplication.
  for (int i = 0; i < 5; ++i) five.push_back(row_session_driver(files[0], std::string(1, static_cast<char>('A' + i)), i + 1));
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", five}}).ok);
  EXPECT_TRUE(backups_in(p.folder).empty());
  // In and out edits only: no backup.
  json edited = five;
  for (auto& r : edited) r["inS"] = 3;
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", edited}}).ok);
  EXPECT_TRUE(backups_in(p.folder).empty());
  // Two rows dropped: none; three more: one, equal to the file before.
  json three(edited.begin(), edited.begin() + 3);
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", three}}).ok);
  EXPECT_TRUE(backups_in(p.folder).empty());
  const std::string before = vltest::session_text(p.folder);
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array()}}).ok);
  auto made = backups_in(p.folder);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size(), std::string("session-20250102-030405-000.bak.json").size());
  EXPECT_EQ(vltest::read_file(p.folder + "/data/" + made[0]), before);
  // Twelve backups before a save that drops rows again: ten remain, the oldest gone.
  for (int i = 0; i < 12; ++i) {
    // 10 + i keeps the number at two digits, so the names have equal length and sort by time; the
    // year 2000 makes them older than the backup just made.
    vltest::write_file(p.folder + "/data/session-20000101-0000" + std::to_string(10 + i) + "-000.bak.json", "{}");
  }
  // Going from none to three rows drops nothing and makes no backup; it gives the next save three
  // rows to lose.
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", three}}).ok);
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array()}}).ok);
  auto kept = backups_in(p.folder);
  EXPECT_EQ(kept.size(), 10u);
  // Twelve old backups and two real ones make 14; four go, the oldest first, which leaves two real
  // ones and eight from 2000.
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const std::string& n) { return n.rfind("session-2000", 0) == 0; }), 8);
}

// The oldest backup cannot be deleted (immutable): the save answers the system's sentence, and
// what it wrote stays written.
TEST(SaveSession, AFailedBackupDeletionIsTheSavesError) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-prune-fail");
  auto files = add_sources(driver, p, 1);
  json three = json::array();
  // Three rows, the number whose loss made a backup in the test above.
  for (int i = 0; i < 3; ++i) three.push_back(row_session_driver(files[0], std::string(1, static_cast<char>('A' + i)), i + 1));
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", three}}).ok);
  // Ten are the most that stay, so the backup of the next save is the eleventh and the oldest has
  // to go.
  for (int i = 0; i < 10; ++i) {
    vltest::write_file(p.folder + "/data/session-20000101-0000" + std::to_string(10 + i) + "-000.bak.json", "{}");
  }
  const std::string oldest = p.folder + "/data/session-20000101-000010-000.bak.json";
  vltest::Immutable locked(oldest);
  if (!locked.held()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  auto answer = save(driver, p.folder, json{{"rows", json::array()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Operation not permitted");
  EXPECT_TRUE(vltest::file_exists(oldest));
  // The new session is in place although the save failed, so an error here does not mean that the
  // old one survives. The eleventh backup stays too.
  EXPECT_EQ(json::parse(vltest::session_text(p.folder))["rows"], json::array());
  EXPECT_EQ(backups_in(p.folder).size(), 11u);
}

TEST(SaveSession, SafetySaveLeavesExportsAlone) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-safety");
  auto files = add_sources(driver, p, 1);
  // sessionOnly makes this a safety save: the session is written and no export is queued.
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array({row_session_driver(files[0], "", 1)})}, {"sessionOnly", true}}).ok);
  EXPECT_FALSE(json::parse(vltest::session_text(p.folder)).contains("exportsSeq"));  // nothing was ever queued
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array({row_session_driver(files[0], "", 1)})}}).ok);
  // The ordinary save has queued exports under a number. The next safety save must write that same
  // number and not raise it.
  const uint64_t queued = driver.fn("runtime_get", {{"fields", {"queued_exports_seq"}}}).value["queued_exports_seq"];
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", json::array({row_session_driver(files[0], "", 1)})}, {"sessionOnly", true}}).ok);
  EXPECT_EQ(json::parse(vltest::session_text(p.folder))["exportsSeq"], queued);
  EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"queued_exports_seq"}}}).value["queued_exports_seq"], queued);
  // The saves' own lines; the XML files the second one queued add theirs once written.
  std::vector<std::string> lines;
  for (const auto& line : vltest::split_lines(vltest::read_file(p.folder + "/data/refresh-timings.log"))) {
    // These lines come from the background, at no fixed moment; counted in, they would make the
    // number of lines vary.
    if (line.find("[XML files (background)]") == std::string::npos) lines.push_back(line);
  }
  // One line for each of the three saves, in order: safety, ordinary, safety.
  ASSERT_EQ(lines.size(), 3u);
  const std::string& last = lines.back();
  EXPECT_NE(last.find("[session save] results rebuilt +"), std::string::npos) << last;
  EXPECT_NE(last.find("\u00B7 exports left as they are (safety save) +"), std::string::npos) << last;
  EXPECT_EQ(last.find("XML files queued"), std::string::npos);
  EXPECT_NE(lines[1].find("XML files queued +"), std::string::npos);
}

TEST(SaveSession, SaveLinedUpBeforeAResetWritesNothing) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "save-late");
  add_sources(driver, p, 1);
  const std::string original = vltest::session_text(p.folder);
  // The lock is held for 300 ms so that the save below has to wait and the reset can come in
  // between.
  ASSERT_TRUE(driver.fn("hold_session_lock", {{"ms", 300}}).value["acquired"]);
  // Sent as a raw line, because driver.cmd returns the answer and so would wait for it. The id
  // picks this answer out later.
  driver.send_line(json{{"id", 900001}, {"cmd", "save_session"},
                        {"args", {{"outputDir", p.folder}, {"snapshot", {{"rows", json::array()}}}}}}.dump());
  ASSERT_TRUE(driver.cmd("clear_working_list").ok);  // dispatched after the save
  ASSERT_TRUE(driver.wait_event("test-session-lock-released").ok);
  json answer;
  // The answer may arrive a little after the release, so it is polled for. The outcome of the wait
  // is not looked at; a missing answer leaves the value null and fails below.
  vltest::eventually([&] {
    for (const auto& a : driver.answers()) {
      if (a.value("id", json()) == 900001) answer = a;
    }
    return !answer.is_null();
  });
  ASSERT_FALSE(answer.is_null());
  // Exactly the answer of a dropped save: null and no error, while the file keeps its old text.
  EXPECT_EQ(answer, (json{{"id", 900001}, {"reply", nullptr}}));
  EXPECT_EQ(vltest::session_text(p.folder), original);
}

TEST(SaveSession, SharedFoldersAreLeftAloneWithPortablePaths) {
  for (bool portable : {true, false}) {
    vltest::DriverOptions options;
    if (!portable) options.env = {"VL_PORTABLE_PATHS=0"};
    vltest::Driver driver(options);
    // A folder named Dropbox on the way makes this a shared folder for the save.
    const std::string parent = vl::canonical_or_given(vltest::fresh_dir("save-shared")) + "/Dropbox/Jobs";
    ASSERT_TRUE(std::filesystem::create_directories(parent));
    const std::string folder = parent + "/Shared";
    ASSERT_TRUE(std::filesystem::create_directories(folder + "/data"));
    vltest::write_file(folder + "/data/session.json", "{\"rows\":[]}");
    // The folder was made by hand, not by create_project, so it is entered as part of the job
    // here; a save to a folder outside the job is refused.
    ASSERT_TRUE(driver.fn("runtime_set", {{"generated_media_roots", {folder}}}).ok);
    auto reply = save(driver, folder, json{{"projectName", "Shared"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, nullptr);
    const std::string text = vltest::session_text(folder);
    if (portable) {
      EXPECT_EQ(text, "{\"rows\":[]}");
    } else {
      EXPECT_EQ(json::parse(text)["projectName"], "Shared");
    }
    // The report table follows the same rule.
    ASSERT_TRUE(driver.fn("write_report_csv", {{"outputDir", folder}, {"results", json::array()}}).ok);
    EXPECT_EQ(vltest::file_exists(folder + "/data/report.csv"), !portable);
  }
}

TEST(ReportTableDriver, DisplayNamesAndLineBreaksRoundTrip) {
  vltest::Driver driver;
  const std::string job = vl::canonical_or_given(vltest::fresh_dir("report-driver"));
  json medium = row_session_driver("/f/A001_C003.mov", "C", 1);
  medium["clip"] = "A001_C003";
  medium["flag"] = "review";
  medium["confident"] = false;
  json broken = row_session_driver("/f/b.mov", "", 2);
  broken["clip"] = "line\nbreak";
  ASSERT_TRUE(driver.fn("write_report_csv", {{"outputDir", job}, {"results", {medium, broken}}}).ok);
  auto lines = vltest::split_lines(vltest::read_file(job + "/data/report.csv"));
  ASSERT_EQ(lines.size(), 4u);  // the line break stays inside its quoted value
  // rfind with start 0 tests the beginning alone. The flag review without aqua gives [MEDIUM], and
  // keep is 2 - 1 = 1.
  EXPECT_EQ(lines[1].rfind("\"A001_C003 (C) [MEDIUM]\",25.000,10.000,1.000,2.000,1.000,0.500,false,\"review\"", 0), 0u);
  auto table = driver.fn("read_report_csv", {{"jobFolder", job}});
  ASSERT_TRUE(table.ok) << table.error;
  ASSERT_EQ(table.value["rows"].size(), 2u);
  EXPECT_EQ(table.value["rows"][1]["clip"], "line\nbreak");
  EXPECT_EQ(driver.fn("read_report_csv", {{"jobFolder", job + "/none"}}).error, "This folder has no readable report.csv.");
}

using vltest::ClockPump;

TEST(SessionEndToEnd, BatchIntoACreatedProjectThenSave) {
  // A generated clip of three seconds, 75 frames at 25 a second, with a picture and no sound.
  const std::string clip = vltest::make_clip(
      "sessions-3s-320x180.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "session-e2e");
  const std::string source = p.parent + "/footage/clip.mp4";
  std::filesystem::create_directories(p.parent + "/footage");
  std::filesystem::copy_file(clip, source);
  {
    ClockPump pump(driver);
    auto started = driver.cmd("start_batch", {{"paths", {source}},
                                              {"settings", {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", p.folder}}}});
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_event("batch-finished", 300000).ok);
  }
  auto lines = vltest::split_lines(vltest::read_file(p.folder + "/data/report.csv"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width");
  EXPECT_EQ(lines[1].rfind("\"clip", 0), 0u) << lines[1];
  auto results = driver.fn("runtime_get", {{"fields", {"moment_results", "working_list"}}}).value;
  ASSERT_FALSE(results["moment_results"].empty());
  json rows = json::array();
  int seq = 1;
  for (const json& r : results["moment_results"]) {
    // Results and session rows name the cut differently: in and out against inS and outS. The end
    // is moved half a second earlier, so that the edited cut can be told from the batch's own.
    json session_row{{"file", r["file"]}, {"clip", r["clip"]}, {"moment", r["moment"]}, {"seq", seq++},
                     {"flag", r["flag"]}, {"inS", r["in"]}, {"outS", r["out"].get<double>() - 0.5},
                     {"srcFps", r["srcFps"]}, {"srcDuration", r["srcDuration"]}, {"score", r["score"]},
                     {"confident", r["confident"]}};
    rows.push_back(session_row);
  }
  ASSERT_TRUE(save(driver, p.folder, json{{"rows", rows}}).ok);
  auto installed = driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"];
  ASSERT_EQ(installed.size(), rows.size());
  // The saved row's outS must come back as the result's out; had the save not installed its rows,
  // the batch's value, half a second later, would still be there.
  EXPECT_EQ(installed[0]["out"], rows[0]["outS"]);
}

}  // namespace
