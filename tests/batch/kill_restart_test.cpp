// The app killed outright (SIGKILL of the driver, which is the app with a recording platform) at
// points chosen by events, then started again with the same home folder and the job reopened:
// no engine of the killed app goes on running, the finished clips come back, and a move cut off
// between its rename and its path records is finished by the reopen.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "timeline/report_table.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> run_reports(const std::string& job) {
  std::vector<std::string> names;
  if (!fs::is_directory(job + "/data")) return names;
  for (const auto& entry : fs::directory_iterator(job + "/data")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("report-w", 0) == 0 && name.size() > 12 && name.substr(name.size() - 4) == ".csv") names.push_back(name);
  }
  return names;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Killed after the first clip's job-complete: within 10 s no engine or FFmpeg run of the shoot
// is alive; the restarted app reopens the folder (no report or session yet) with every clip that
// had finished, and a new start of the same batch loses none of them and reports each clip it
// ran as it really ended.
TEST(KillRestart, BatchKilledAfterTheFirstFinishedClip) {
  const vltest::BatchFootage footage = vltest::make_batch_footage("kill-batch");
  const json settings = {{"outputMode", "xml"}, {"workers", 1}};
  std::string home, out;
  std::set<std::string> finished;
  {
    vltest::Driver first;
    home = first.home();
    vltest::ClockPump pump(first);
    auto started = first.cmd("start_batch", {{"paths", {footage.shoot}}, {"settings", settings}});
    ASSERT_TRUE(started.ok) << started.error;
    out = started.value["outputDir"];
    ASSERT_TRUE(first.wait_note([](const json& n) {
      return vltest::is_event(n, "job-complete") && n["payload"].value("success", false);
    }));
    // The next clip's engine has started: the kill leaves an engine mid-run.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto events = first.events("engine-event");
          return std::count_if(events.begin(), events.end(), [](const json& e) {
                   return e.value("stage", "") == "analysis-start";
                 }) >= 2;
        },
        std::chrono::minutes(3)));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    for (const auto& e : first.events("job-complete")) {
      if (e.value("success", false)) finished.insert(e["file"].get<std::string>());
    }
  }
  EXPECT_TRUE(wait_until([&] { return vltest::processes_mentioning(footage.shoot).empty(); }, std::chrono::seconds(10)))
      << vltest::processes_mentioning(footage.shoot).size() << " process(es) of the killed app still run";
  ASSERT_FALSE(finished.empty());
  EXPECT_FALSE(run_reports(out).empty());
  EXPECT_FALSE(fs::exists(out + "/data/report.csv"));
  EXPECT_FALSE(fs::exists(out + "/data/session.json"));

  vltest::DriverOptions again;
  again.home = home;
  vltest::Driver second(again);
  auto reopened = second.cmd("reopen_session", {{"path", out}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  ASSERT_TRUE(reopened.value.is_object()) << "the folder of an unfinished batch is a job";
  EXPECT_EQ(reopened.value["source"], "report");
  std::set<std::string> shown;
  for (const auto& row : reopened.value["rows"]) {
    shown.insert(row["file"].get<std::string>());
    EXPECT_TRUE(row["flag"] == "ok" || row["flag"] == "review" || row["flag"] == "low") << row.dump();
  }
  for (const auto& file : finished) EXPECT_TRUE(shown.count(file)) << file << " finished before the kill";
  EXPECT_EQ(shown.size(), reopened.value["rows"].size()) << "each clip once";
  EXPECT_TRUE(run_reports(out).empty());
  EXPECT_EQ(vltest::read_file(out + "/data/report.csv").rfind(vl::kReportTableHeader, 0), 0u);

  vltest::ClockPump pump(second);
  auto rerun = second.cmd("start_batch", {{"paths", {footage.shoot}}, {"settings", settings}});
  ASSERT_TRUE(rerun.ok) << rerun.error;
  ASSERT_TRUE(vltest::wait_events(second, "batch-finished", 1));
  const auto completes = second.events("job-complete");
  ASSERT_EQ(completes.size(), 3u);
  for (const auto& e : completes) EXPECT_EQ(e["success"], true) << e.dump();
  const std::string table = vltest::read_file(out + "/data/report.csv");
  for (const char* clip : {"\"clip1", "\"clip2", "\"clip3"}) {
    const size_t at = table.find(clip);
    EXPECT_NE(at, std::string::npos) << clip;
    EXPECT_EQ(table.find(clip, at + 1), std::string::npos) << clip << " twice in\n" << table;
  }
  EXPECT_TRUE(run_reports(out).empty());
}

// The clips below the folder that finished with success so far.
std::set<std::string> finished_files(vltest::Driver& driver, const std::string& folder) {
  std::set<std::string> files;
  for (const auto& e : driver.events("job-complete")) {
    const std::string file = e.value("file", "");
    if (e.value("success", false) && file.rfind(folder + "/", 0) == 0) files.insert(file);
  }
  return files;
}

std::multiset<std::string> shown_files(const json& reply) {
  std::multiset<std::string> files;
  for (const auto& row : reply["rows"]) files.insert(row.value("file", ""));
  return files;
}

// The page saves the session as a batch starts (with the rows it shows); the app is killed once a
// clip has finished. The reopen shows the clips that finished after that save beside the saved
// rows, and keeps showing them: they are in the session now. A clip the user removed in a save
// after it had finished stays removed. Both for a fresh job and for a second batch into a job.
// Killed before the page ever saved, the reopen finds the session that the job's creation wrote
// (a project just created, or a start that recorded a camera RAW original in a fresh folder),
// and shows the finished clips all the same.
TEST(KillRestart, ClipsFinishedAfterTheLastSaveComeBackAndRemovedOnesStayRemoved) {
  struct Case {
    const char* name;
    bool earlier_batch;   // a finished batch of other.mov is in the job, its rows saved
    bool remove_first;    // the page saves once more without the first finished clip
    bool new_project;     // the job is a project created just before its batch
    bool raw_original;    // a camera RAW file lies among the clips: the start records it as an original
    bool page_saves;      // the page saves the session as the batch starts
  };
  const Case cases[] = {{"fresh job", false, false, false, false, true},
                        {"second batch", true, false, false, false, true},
                        {"removed after finishing", false, true, false, false, true},
                        {"new project, never saved", false, false, true, false, false},
                        {"RAW original recorded at the start, never saved", false, false, false, true, false}};
  int label_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vltest::BatchFootage clips = vltest::make_batch_footage("kill-saved-" + std::to_string(++label_number));
    if (c.raw_original) vltest::write_file(clips.shoot + "/A001/R001.R3D", "raw");
    const json job_settings = {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", clips.root + "/Jobs"}};
    fs::create_directories(clips.root + "/Jobs");
    std::string home, out;
    json saved_rows = json::array();
    std::set<std::string> finished, removed;
    {
      vltest::Driver first;
      home = first.home();
      vltest::ClockPump pump(first);
      if (c.earlier_batch) {
        auto earlier = first.cmd("start_batch", {{"paths", {clips.other_mov}}, {"settings", job_settings}});
        ASSERT_TRUE(earlier.ok) << earlier.error;
        ASSERT_TRUE(vltest::wait_events(first, "batch-finished", 1));
        auto shown = first.cmd("reopen_session", {{"path", earlier.value["outputDir"]}});
        ASSERT_TRUE(shown.ok && shown.value.is_object()) << shown.error;
        saved_rows = shown.value["rows"];
        ASSERT_EQ(saved_rows.size(), 1u) << shown.value.dump();
      }
      std::string project;
      if (c.new_project) {
        auto created = first.cmd("create_project", {{"parentFolder", clips.root + "/Jobs"}, {"projectName", "Shoot"}});
        ASSERT_TRUE(created.ok) << created.error;
        project = created.value["outputFolder"];
      }
      auto started = first.cmd("start_batch", {{"paths", {clips.shoot}}, {"settings", job_settings}});
      ASSERT_TRUE(started.ok) << started.error;
      out = started.value["outputDir"];
      if (c.new_project) {
        ASSERT_EQ(out, project) << "the batch goes into the project just created";
      }
      if (c.page_saves) {
        ASSERT_TRUE(first.cmd("save_session", {{"outputDir", out}, {"snapshot", {{"rows", saved_rows}}}}).ok);
      }
      ASSERT_TRUE(wait_until([&] { return !finished_files(first, clips.shoot).empty(); }, std::chrono::minutes(3)));
      if (c.remove_first) {
        removed = finished_files(first, clips.shoot);
        auto again = first.cmd("save_session", {{"outputDir", out}, {"snapshot", {{"rows", saved_rows}}}});
        ASSERT_TRUE(again.ok) << again.error;
        // A clip that finishes after this save is shown again.
        ASSERT_TRUE(wait_until([&] { return finished_files(first, clips.shoot).size() > removed.size(); },
                               std::chrono::minutes(3)));
      }
      ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
      finished = finished_files(first, clips.shoot);
    }
    EXPECT_TRUE(wait_until([&] { return vltest::processes_mentioning(clips.shoot).empty(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(finished.empty());
    // Without a save of the page the reopen finds the session the creation or the start wrote.
    ASSERT_TRUE(fs::exists(out + "/data/session.json"));

    vltest::DriverOptions again;
    again.home = home;
    vltest::Driver second(again);
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open == 0 ? "first reopen" : "second reopen");
      auto reopened = second.cmd("reopen_session", {{"path", out}});
      ASSERT_TRUE(reopened.ok) << reopened.error;
      ASSERT_TRUE(reopened.value.is_object());
      EXPECT_EQ(reopened.value["source"], "snapshot");
      const auto shown = shown_files(reopened.value);
      for (const auto& row : saved_rows) EXPECT_EQ(shown.count(row["file"].get<std::string>()), 1u) << row.dump();
      for (const auto& file : finished) {
        EXPECT_EQ(shown.count(file), removed.count(file) ? 0u : 1u) << file << "\n" << reopened.value["rows"].dump();
      }
      // Nothing else: a clip whose end the kill hid from this test may be shown too, once.
      for (const auto& file : shown) {
        EXPECT_EQ(shown.count(file), 1u) << file;
        EXPECT_TRUE(file.rfind(clips.shoot + "/", 0) == 0 || file == clips.other_mov) << file;
        EXPECT_FALSE(removed.count(file)) << file;
      }
    }
    EXPECT_TRUE(run_reports(out).empty());
  }
}

// Killed while a move of the project waits for the job lock after its rename (the lock is held
// here, so the kill lands exactly between the rename and the rewrite of the path records): the
// reopen of the new place finishes the move.
TEST(KillRestart, MoveKilledBetweenItsRenameAndItsRecords) {
  std::string home, folder, dest;
  {
    vltest::Driver first;
    home = first.home();
    const std::string parent = vl::canonical_or_given(vltest::fresh_dir("kill-move"));
    auto created = first.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
    ASSERT_TRUE(created.ok) << created.error;
    folder = created.value["outputFolder"];
    dest = parent + "/Moved";
    fs::create_directory(dest);
    json session = json::parse(vltest::read_file(folder + "/data/session.json"));
    session["rows"] = {{{"file", parent + "/footage/a.mov"}, {"moment", "A"}, {"clip", "a"}, {"flag", "ok"},
                        {"dest", folder + "/footage/trims/a.mov"}, {"inS", 0}, {"outS", 1}, {"seq", 1}}};
    vltest::write_file(folder + "/data/session.json", session.dump());
    vltest::write_file(folder + "/data/report.csv",
                       "clip,destination\n\"a (A)\",\"" + folder + "/footage/trims/a.mov\"\n");

    const int lock = ::open((folder + "/.velloran-portable.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    first.send_line(json{{"id", 777001},
                         {"cmd", "change_project_output"},
                         {"args", {{"outputDir", folder}, {"destination", dest}, {"rampsFolder", folder + "/Ramps"}}}}
                        .dump());
    const bool renamed = wait_until([&] { return fs::exists(dest + "/data/project-move.json"); }, std::chrono::seconds(30));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    ::close(lock);
    ASSERT_TRUE(renamed) << "the move never renamed the folder";
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(vltest::read_file(dest + "/data/report.csv").find(folder + "/footage"), std::string::npos)
      << "the kill should land before the records are rewritten";

  vltest::DriverOptions again;
  again.home = home;
  vltest::Driver second(again);
  auto reopened = second.cmd("reopen_session", {{"path", dest}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  ASSERT_TRUE(reopened.value.is_object());
  EXPECT_EQ(reopened.value["outputFolder"], dest);
  EXPECT_EQ(reopened.value["rows"][0]["dest"], dest + "/footage/trims/a.mov");
  json session = json::parse(vltest::read_file(dest + "/data/session.json"));
  EXPECT_EQ(session["outputFolder"], dest);
  EXPECT_EQ(session["rows"][0]["dest"], dest + "/footage/trims/a.mov");
  EXPECT_EQ(vltest::read_file(dest + "/data/report.csv"), "clip,destination\n\"a (A)\",\"" + dest + "/footage/trims/a.mov\"\n");
  EXPECT_FALSE(fs::exists(dest + "/data/project-move.json"));
  EXPECT_FALSE(fs::exists(folder));
}

// A move record in a project that never left its place (the kill came before the rename) is
// dropped at the reopen; a damaged one is passed over with a warning.
TEST(KillRestart, MoveRecordOfAMoveThatNeverHappenedIsDropped) {
  vltest::Driver driver;
  const std::string parent = vl::canonical_or_given(vltest::fresh_dir("kill-move-early"));
  auto created = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Shoot"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string folder = created.value["outputFolder"];
  const std::string session_before = vltest::read_file(folder + "/data/session.json");
  vltest::write_file(folder + "/data/project-move.json",
                     json{{"from", folder}, {"to", parent + "/Gone"}, {"rampsFolder", parent + "/Gone/Ramps"}}.dump());
  auto reopened = driver.cmd("reopen_session", {{"path", folder}});
  ASSERT_TRUE(reopened.ok) << reopened.error;
  EXPECT_EQ(reopened.value["outputFolder"], folder);
  EXPECT_FALSE(fs::exists(folder + "/data/project-move.json"));
  EXPECT_EQ(vltest::read_file(folder + "/data/session.json"), session_before);

  vltest::write_file(folder + "/data/project-move.json", "{\"from\":");
  auto damaged = driver.cmd("reopen_session", {{"path", folder}});
  EXPECT_TRUE(damaged.ok) << damaged.error;
  EXPECT_TRUE(driver.wait_err("the record of an interrupted project move is damaged and was ignored: " + folder +
                              "/data/project-move.json"));
}

}  // namespace
