// Project upkeep through the test driver on real project folders: the Ramps folder and name
// (set_project_folders), renaming a project's files, and moving a project to another folder with
// every path record inside it rewritten; the session lock they take, and what a failed move leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/projects.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises set_project_folders, rename_project and change_project_output on real project folders,
// comparing the reply, the files on disk and the runtime state held by the driver. The helpers
// build a project, optionally with a saved and exported review or with path records in several
// file formats, and the tests then send one command and look at what changed. Refusal tests take a
// copy of the state first and compare it after the attempts. Setting batch_phase through the
// driver makes the application look busy, and it has to go back to 0 before later commands are
// accepted.
json active_job(vltest::Driver& driver) {
  return driver.fn("runtime_get", {{"fields", {"active_job"}}}).value["active_job"];
}

// Sends a command without waiting; answers whether its answer has come by now, and waits for it.
struct Pending {
  // Held by reference, so a Pending must not outlive its driver.
  vltest::Driver& driver;
  int id;
  // Writes the request line itself instead of calling cmd, which would block until the answer. The
  // caller picks the id, and it must differ from the ids of other requests on this driver, because
  // answers are matched by it alone.
  Pending(vltest::Driver& d, int i, const std::string& name, const json& args) : driver(d), id(i) {
    driver.send_line(json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
  }
  json answer() const {
    // Lines without an id, such as events, compare as null and are passed over.
    for (const auto& a : driver.answers())
      if (a.value("id", json()) == id) return a;
    return nullptr;
  }
  // Polls up to 3000 times with 20 ms between, so about 60 seconds, and returns null when no
  // answer has come by then.
  json wait() const {
    for (int i = 0; i < 3000; ++i) {
      json a = answer();
      if (!a.is_null()) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
};

// A command sent while the session lock is held answers only once it is released.
void expect_waits_for_session_lock(vltest::Driver& driver, const std::string& name, const json& args) {
  // Held well past the check below, so a stalled test process cannot see the lock released first.
  ASSERT_TRUE(driver.fn("hold_session_lock", {{"ms", 8000}}).value["acquired"]);
  Pending pending(driver, 910001, name, args);
  ASSERT_TRUE(driver.fn("echo").ok);  // the command line has been read
  // Ample time for the command to finish were it not waiting (a loaded machine can only make
  // this check pass wrongly, never fail wrongly: the lock is held for longer).
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(pending.answer().is_null()) << name << " answered while the session lock was held";
  // The 20 second limit leaves room for the 8 second hold that began before the command was sent.
  ASSERT_TRUE(driver.wait_event("test-session-lock-released", 20000).ok);
  json answer = pending.wait();
  ASSERT_FALSE(answer.is_null());
  // A late error would also be an answer; only a reply shows that the command ran once the lock
  // was free.
  EXPECT_TRUE(answer.contains("reply")) << answer.dump();
}

// ---- set_project_folders ----

TEST(SetProjectFolders, SettlesTheRampsFolderAndRewritesOnlyItsThreeKeys) {
  // The session starts with its keys out of order and with keys the command does not know, so the
  // comparison of the whole text shows both the sorting and that nothing else was lost or altered.
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "folders-main");
  const std::string own = p.folder + "/Ramps";
  // Removes the folder made with the project, so that its presence later proves the command
  // created it.
  fs::remove(own);
  vltest::write_file(p.folder + "/data/session.json",
                     R"({"zeta":{"b":1,"a":[1,2]},"rows":[{"file":"/x.mov"}],"projectName":"Old","alpha":true})");

  // The name loses its colon and outer spaces and becomes "New Name". A Ramps value of blanks
  // alone means the project's own Ramps folder.
  auto reply = driver.cmd("set_project_folders", {{"outputDir", p.folder}, {"projectName", " New: Name "}, {"rampsFolder", "   "}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, (json{{"projectName", "New Name"}, {"outputFolder", p.folder}, {"rampsFolder", own}}));
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_EQ(vltest::session_text(p.folder),
            "{\"alpha\":true,\"outputFolder\":\"" + p.folder + "\",\"projectName\":\"New Name\",\"rampsFolder\":\"" + own +
                "\",\"rows\":[{\"file\":\"/x.mov\"}],\"zeta\":{\"a\":[1,2],\"b\":1}}");
  // The loaded settings must follow the session file. The folder is called outputDir here but
  // outputFolder in the session.
  json settings = active_job(driver);
  EXPECT_EQ(settings["projectName"], "New Name");
  EXPECT_EQ(settings["outputDir"], p.folder);
  EXPECT_EQ(settings["rampsFolder"], own);

  // The project's own folder with a trailing slash counts as its own and is made again.
  fs::remove(own);
  reply = driver.cmd("set_project_folders", {{"outputDir", p.folder}, {"projectName", "N"}, {"rampsFolder", own + "/"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(fs::is_directory(own));

  // An external folder that exists is taken canonically.
  const std::string external = vl::canonical_or_given(vltest::fresh_dir("folders-external"));
  fs::create_directory(external + "/R");
  // The folder is written with a needless "/./" step; the reply and the session must both hold the
  // path without it.
  reply = driver.cmd("set_project_folders", {{"outputDir", p.folder}, {"projectName", "N"}, {"rampsFolder", external + "/./R"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["rampsFolder"], external + "/R");
  EXPECT_EQ(json::parse(vltest::session_text(p.folder))["rampsFolder"], external + "/R");
}

TEST(SetProjectFolders, RefusalsChangeNothing) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "folders-refuse");
  const std::string other = vl::canonical_or_given(vltest::fresh_dir("folders-other"));
  // Taken once and compared after all the refusals, so a write by any of them would show.
  const std::string before = vltest::session_text(p.folder);
  // The leading space in the second case makes the path relative, because this value is not
  // trimmed before the check. The session file exists but is no folder, so it is reported like a
  // missing one. The folder "other" exists too and is refused only because it is not the loaded
  // job.
  struct Case {
    std::string outputDir, ramps, error;
  } cases[] = {
      {p.folder, "Ramps", "Ramps folder must be an absolute folder path."},
      {p.folder, " " + p.folder + "/Ramps", "Ramps folder must be an absolute folder path."},
      {p.folder, p.parent + "/missing",
       "The chosen Ramps folder is missing. Choose an existing folder or reset it to the project."},
      {p.folder, p.folder + "/data/session.json",
       "The chosen Ramps folder is missing. Choose an existing folder or reset it to the project."},
      {other, "", "That project is not the loaded job."},
      {p.parent + "/gone", "", "Project output folder no longer exists."},
  };
  for (const Case& c : cases) {
    auto reply = driver.cmd("set_project_folders", {{"outputDir", c.outputDir}, {"projectName", "X"}, {"rampsFolder", c.ramps}});
    EXPECT_FALSE(reply.ok) << c.ramps;
    EXPECT_EQ(reply.error, c.error) << c.ramps;
  }
  // The request is otherwise valid, so the busy state alone can refuse it.
  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_phase", 1}}).ok);
  EXPECT_EQ(driver.cmd("set_project_folders", {{"outputDir", p.folder}, {"projectName", "X"}, {"rampsFolder", ""}}).error,
            "Wait for the current operation to finish before changing project folders.");
  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_phase", 0}}).ok);
  EXPECT_EQ(vltest::session_text(p.folder), before);
  EXPECT_EQ(active_job(driver)["projectName"], "Shoot");
}

TEST(SetProjectFolders, SessionForms) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "folders-forms");
  const std::string session = p.folder + "/data/session.json";
  const std::string own = p.folder + "/Ramps";
  // Sends the same request each time, so the differences below come only from the session file on
  // disk.
  auto set = [&] { return driver.cmd("set_project_folders", {{"outputDir", p.folder}, {"projectName", "P"}, {"rampsFolder", ""}}); };

  // Top-level null becomes an object with the three keys.
  vltest::write_file(session, "null");
  ASSERT_TRUE(set().ok);
  EXPECT_EQ(vltest::session_text(p.folder),
            "{\"outputFolder\":\"" + p.folder + "\",\"projectName\":\"P\",\"rampsFolder\":\"" + own + "\"}");

  // Valid JSON that is not an object, and text that is not JSON, are refused unchanged.
  for (const std::string text : {"[1,2]", "{\"rows\": ["}) {
    // One text is valid JSON of the wrong type and the other is cut short. Replacing either with a
    // fresh object would destroy what the user still has, so the bytes must stay as they are.
    vltest::write_file(session, text);
    auto reply = set();
    EXPECT_FALSE(reply.ok);
    // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
    EXPECT_EQ(reply.error.rfind("Could not decode the project session: ", 0), 0u) << reply.error;
    EXPECT_EQ(vltest::read_file(session), text);
  }

  // Only the legacy session: its three values are written there, under its own name.
  fs::remove(session);
  vltest::write_file(p.folder + "/Velloran_session.json", "{\"rows\":[],\"keep\":1}");
  ASSERT_TRUE(set().ok);
  // Writing the values to the legacy file must not create a second session under the current name.
  EXPECT_FALSE(vltest::file_exists(session));
  json legacy = json::parse(vltest::read_file(p.folder + "/Velloran_session.json"));
  EXPECT_EQ(legacy, (json{{"keep", 1}, {"rows", json::array()}, {"projectName", "P"}, {"outputFolder", p.folder},
                          {"rampsFolder", own}}));

  // No session at all: only the loaded settings change.
  fs::remove(p.folder + "/Velloran_session.json");
  auto reply = driver.cmd("set_project_folders", {{"outputDir", p.folder}, {"projectName", "Q"}, {"rampsFolder", ""}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_FALSE(vltest::file_exists(session));
  EXPECT_EQ(active_job(driver)["projectName"], "Q");

  // A session over the 128 MiB cap is refused unread.
  vltest::write_file(session, "{}");
  // truncate extends the two-byte file to 129 MiB, one above the cap, without the test having to
  // build that much text.
  ASSERT_EQ(::truncate(session.c_str(), 129LL * 1024 * 1024), 0);
  reply = set();
  EXPECT_EQ(reply.error.rfind("Could not read the project session: ", 0), 0u) << reply.error;
}

TEST(SetProjectFolders, WaitsForTheSessionLock) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "folders-lock");
  expect_waits_for_session_lock(driver, "set_project_folders",
                                {{"outputDir", p.folder}, {"projectName", "L"}, {"rampsFolder", ""}});
  // The command was sent while the lock was held, so finding its name in the file shows that it
  // was delayed and not dropped.
  EXPECT_EQ(json::parse(vltest::session_text(p.folder))["projectName"], "L");
}

// ---- rename_project ----

std::string clip(const std::string& name) {
  // Four seconds of a generated pattern at 25 frames per second and 160x90, the same figures that
  // row_project_upkeep states for its source.
  return vltest::make_clip(name, {"-f", "lavfi", "-i", "testsrc2=r=25:s=160x90:d=4", "-c:v", "mpeg4", "-q:v", "5"});
}

// A review row as the page would save it. Its range of 0.5 to 2.5 seconds lies inside the 4 second
// clip, and the sequence number keeps rows of the same file apart.
json row_project_upkeep(const std::string& file, const std::string& moment, int seq) {
  return json{{"file", file},  {"clip", fs::path(file).filename().string()}, {"moment", moment}, {"seq", seq},
              {"flag", "ok"},  {"inS", 0.5}, {"outS", 2.5}, {"srcFps", 25}, {"srcDuration", 4}, {"score", 0.7},
              {"confident", true}, {"width", 160}, {"height", 90}, {"rampPaths", json::object()}, {"ramps", json::array()}};
}

// A project "Old" whose review was saved and exported: Old.vlmoments and the timeline files.
vltest::DriverProject exported_project(vltest::Driver& driver, const std::string& label) {
  vltest::DriverProject p = vltest::make_driver_project(driver, label, "Old");
  fs::create_directories(p.folder + "/media");
  const std::string a = p.folder + "/media/a.mov";
  fs::copy_file(clip("upkeep-rename-a.mov"), a);
  // Puts the clip into the working list directly, so that no analysis has to run before the save.
  EXPECT_TRUE(driver.fn("runtime_set", {{"working_list", {a}}}).ok);
  auto saved = driver.cmd("save_session", {{"outputDir", p.folder}, {"snapshot", {{"projectName", "Old"}, {"rows", {row_project_upkeep(a, "A", 1), row_project_upkeep(a, "B", 2)}}}}});
  EXPECT_TRUE(saved.ok) << saved.error;
  // Flushing first means the check for the manifest does not depend on when a save would write its
  // exports by itself.
  EXPECT_TRUE(driver.cmd("flush_exports").ok);
  EXPECT_TRUE(vltest::file_exists(p.folder + "/Old.vlmoments"));
  return p;
}

// Lists the files a user sees, relative to the project. The data folder and names starting with
// .velloran are left out, so internal bookkeeping cannot disturb the comparisons. The list is
// sorted because directory iteration has no fixed order.
std::vector<std::string> files_below_project_upkeep(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = entry.path().lexically_relative(folder).string();
    if (entry.is_regular_file() && rel.rfind("data/", 0) != 0 && rel.rfind(".velloran", 0) != 0) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RenameProject, RendersTheFilesUnderTheNewNameAndRemovesTheOldOnes) {
  vltest::Driver driver;
  vltest::DriverProject p = exported_project(driver, "rename-main");
  // Upper-case "Selects" and ".XML" at the top still carry the old name.
  vltest::write_file(p.folder + "/Old_Selects_extra.XML", "<xmeml/>");
  std::vector<std::string> old_files = files_below_project_upkeep(p.folder);
  size_t old_named = 0;
  for (const auto& f : old_files) old_named += f.find("Old") != std::string::npos;
  // The manifest and the extra selects file make two, so a third proves that timeline files were
  // exported; without them the rename would have little to show.
  ASSERT_GT(old_named, 2u);

  auto reply = driver.cmd("rename_project", {{"outputDir", p.folder}, {"projectName", "New"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, (json{{"projectName", "New"}, {"manifestPath", p.folder + "/New.vlmoments"}}));
  size_t new_named = 0;
  for (const auto& f : files_below_project_upkeep(p.folder)) {
    EXPECT_EQ(f.find("Old"), std::string::npos) << f;
    new_named += f.find("New") != std::string::npos;
  }
  // With five files carrying the old name, for example, four must carry the new one.
  EXPECT_EQ(new_named, old_named - 1);  // the extra selects file goes without a successor
  json session = json::parse(vltest::session_text(p.folder));
  EXPECT_EQ(session["projectName"], "New");
  // The session stores the manifest's path as well, and it would point at a removed file if it
  // kept the old name.
  EXPECT_EQ(session["manifestPath"], p.folder + "/New.vlmoments");
  EXPECT_EQ(session["rows"].size(), 2u);
  EXPECT_EQ(active_job(driver)["projectName"], "New");

  // The same name again touches nothing.
  const std::string manifest = vltest::read_file(p.folder + "/New.vlmoments");
  reply = driver.cmd("rename_project", {{"outputDir", p.folder}, {"projectName", "New"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["manifestPath"], p.folder + "/New.vlmoments");
  // Only the contents are compared, which is enough to show that the manifest was not rendered
  // differently.
  EXPECT_EQ(vltest::read_file(p.folder + "/New.vlmoments"), manifest);
}

TEST(RenameProject, RefusalsChangeNothing) {
  vltest::Driver driver;
  // A project that was never exported has no manifest, which is the thing a rename starts from.
  vltest::DriverProject bare = vltest::make_driver_project(driver, "rename-bare");
  EXPECT_EQ(driver.cmd("rename_project", {{"outputDir", bare.folder}, {"projectName", "New"}}).error,
            "This job has no .vlmoments manifest to rename yet.");

  vltest::DriverProject p = exported_project(driver, "rename-refuse");
  // These two copies are taken before the refused attempts. The session text is also used to
  // restore the file further down.
  const std::vector<std::string> before = files_below_project_upkeep(p.folder);
  const std::string session_before = vltest::session_text(p.folder);

  // An unrelated New.vlmoments already there.
  vltest::write_file(p.folder + "/New.vlmoments", "{\"format\":\"vlmoments\"}");
  auto reply = driver.cmd("rename_project", {{"outputDir", p.folder}, {"projectName", "New"}});
  EXPECT_EQ(reply.error, "A project named \u2018New\u2019 already has files in this folder. Nothing was overwritten.");
  fs::remove(p.folder + "/New.vlmoments");

  // A session that cannot be decoded is refused, not replaced by an empty one.
  vltest::write_file(p.folder + "/data/session.json", "{\"rows\": [ broken");
  reply = driver.cmd("rename_project", {{"outputDir", p.folder}, {"projectName", "New"}});
  EXPECT_EQ(reply.error.rfind("Could not decode the project session: ", 0), 0u) << reply.error;
  EXPECT_EQ(vltest::read_file(p.folder + "/data/session.json"), "{\"rows\": [ broken");
  // A session that is not a regular file likewise.
  fs::remove(p.folder + "/data/session.json");
  // A folder in the session's place exists but cannot be read as a file. It stays empty, so
  // fs::remove can take it away again.
  fs::create_directory(p.folder + "/data/session.json");
  reply = driver.cmd("rename_project", {{"outputDir", p.folder}, {"projectName", "New"}});
  EXPECT_EQ(reply.error.rfind("Could not read the project session: ", 0), 0u) << reply.error;
  fs::remove(p.folder + "/data/session.json");
  // The session is absent at this moment, which does not matter because the listing leaves out the
  // data folder.
  EXPECT_EQ(files_below_project_upkeep(p.folder), before);
  // The rename below needs a session it can decode, so the saved text goes back first.
  vltest::write_file(p.folder + "/data/session.json", session_before);

  // Waits for a save that holds the session lock, then renames.
  expect_waits_for_session_lock(driver, "rename_project", {{"outputDir", p.folder}, {"projectName", "Later"}});
  EXPECT_TRUE(vltest::file_exists(p.folder + "/Later.vlmoments"));
}

// ---- change_project_output ----

json moved_reply(vltest::Driver& driver, const std::string& from, const std::string& to, const std::string& ramps) {
  // A failure is recorded with its error text but does not stop the caller, which then goes on
  // with whatever value the failed answer holds.
  auto reply = driver.cmd("change_project_output", {{"outputDir", from}, {"destination", to}, {"rampsFolder", ramps}});
  EXPECT_TRUE(reply.ok) << reply.error;
  return reply.value;
}

TEST(ChangeProjectOutput, RefusalsLeaveBothFoldersAsTheyWere) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "move-refuse");
  const std::string ramps = p.folder + "/Ramps";
  const std::string empty = p.parent + "/Empty";
  fs::create_directory(empty);
  const std::string hidden = p.parent + "/Hidden";
  fs::create_directory(hidden);
  // A hidden file alone makes the folder count as not empty.
  vltest::write_file(hidden + "/.DS_Store", "x");
  const std::string other_project = p.parent + "/Other";
  fs::create_directory(other_project);
  vltest::write_file(other_project + "/Other.vlmoments", "{}");
  const std::string unloaded = p.parent + "/Unloaded";
  fs::create_directory(unloaded);
  fs::create_directory(p.folder + "/inner");
  // The trailing slash must not make the project's folder look like a different one. The folder
  // holding Other.vlmoments is not empty either, yet its refusal names the manifest, so that check
  // has to come before the one for emptiness. The last case has a usable destination and fails
  // only because its source is not loaded.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {p.folder, p.parent + "/missing", "New output folder no longer exists."},
      {p.parent + "/missing", empty, "Current project folder no longer exists."},
      {p.folder, p.folder + "/", "That is already this project's output folder."},
      {p.folder, p.folder + "/inner", "The new output folder cannot be inside the current project."},
      {p.folder, other_project, "That folder already holds another project's .vlmoments manifest. Nothing was moved."},
      {p.folder, hidden, "Choose an empty folder for the move. Nothing was moved."},
      {unloaded, empty, "That project is not the loaded job."},
  };
  for (const Case& c : cases) {
    auto reply = driver.cmd("change_project_output", {{"outputDir", c.from}, {"destination", c.to}, {"rampsFolder", ramps}});
    EXPECT_EQ(reply.error, c.error) << c.to;
  }
  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_phase", 2}}).ok);
  EXPECT_EQ(driver.cmd("change_project_output", {{"outputDir", p.folder}, {"destination", empty}, {"rampsFolder", ramps}}).error,
            "Wait for the current operation to finish before moving the project.");
  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_phase", 0}}).ok);
  EXPECT_TRUE(fs::is_directory(p.folder + "/data"));
  // The empty folder was the destination in several attempts, and none of them may leave anything
  // in it.
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST(ChangeProjectOutput, SharedFoldersAreRefusedWithPortablePaths) {
  vltest::Driver driver;
  const std::string base = vl::canonical_or_given(vltest::fresh_dir("move-shared"));
  fs::create_directories(base + "/Dropbox");
  // Created through the command, so the project is the loaded job and the refusal can only come
  // from where it lies.
  auto reply = driver.cmd("create_project", {{"parentFolder", base + "/Dropbox"}, {"projectName", "Cloud"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  const std::string folder = reply.value["outputFolder"];
  fs::create_directory(base + "/Local");
  EXPECT_EQ(driver.cmd("change_project_output", {{"outputDir", folder}, {"destination", base + "/Local"}, {"rampsFolder", ""}}).error,
            "Copy this shared/cloud job to a local folder before moving it.");
  // The data folder is still in the shared place, so the refusal came before any move.
  EXPECT_TRUE(fs::is_directory(folder + "/data"));
}

// The rows' prepared previews and posters move with the project: the web view may read them in
// the new folder (and still nothing else of the job).
TEST(ChangeProjectOutput, TheMovedPreviewsStayReadable) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "move-previews");
  fs::create_directories(p.folder + "/data/cache/proxies");
  fs::create_directories(p.folder + "/data/cache/thumbnails");
  vltest::write_file(p.folder + "/data/cache/proxies/a.mp4", "mp4");
  vltest::write_file(p.folder + "/data/cache/thumbnails/a.jpg", "jpg");
  const std::string dest = p.parent + "/Moved";
  fs::create_directory(dest);
  (void)moved_reply(driver, p.folder, dest, p.folder + "/Ramps");
  // Asks the driver whether the web view may read a path.
  auto allowed = [&](const std::string& path) {
    return driver.fn("asset_scope_check", {{"path", path}}).value["allowed"];
  };
  EXPECT_EQ(allowed(dest + "/data/cache/proxies/a.mp4"), true);
  EXPECT_EQ(allowed(dest + "/data/cache/thumbnails/a.jpg"), true);
  // The session lies in the same data folder, so this fails if access were granted to the whole
  // project instead of its two cache folders.
  EXPECT_EQ(allowed(dest + "/data/session.json"), false);
}

// A project holding path records of every kind, with a sibling folder whose name extends its own.
struct Records {
  // Starts with the project's own path as text. A plain replacement of that text would turn
  // "/Shoot B/b.mov" into "/Moved B/b.mov", so every rewritten file also holds a path in here that
  // must stay the same.
  std::string sibling;
};
// Replaces the session and adds a manifest, a timeline, a report, a line log and a backup, which
// all name the project's folder. The project is not moved here; the caller does that and then
// compares each file.
Records write_records(const vltest::DriverProject& p) {
  const std::string f = p.folder;
  Records r{p.parent + "/Shoot B"};
  const json session{{"rows", {{{"file", f + "/media/a.mov"}, {"dest", f + "/Ramps/a.mov"}},
                               {{"file", r.sibling + "/b.mov"}}}},
                     {"projectName", "Shoot"}, {"outputFolder", f}, {"manifestPath", f + "/Shoot.vlmoments"}};
  vltest::write_file(f + "/data/session.json", session.dump());
  // Written with an indent of two, so that a test can tell whether a rewrite keeps the layout.
  vltest::write_file(f + "/Shoot.vlmoments",
                     json{{"format", "vlmoments"}, {"rampsFolder", f + "/Ramps"},
                          {"moments", {{{"source", f + "/media/a.mov"}}, {{"source", r.sibling + "/b.mov"}}}}}
                             .dump(2));
  fs::create_directories(f + "/XML/Premiere Pro");
  // Holds the path in three forms, a URL with localhost, a URL without a host and plain text in a
  // name, since each has to be recognised by itself.
  vltest::write_file(f + "/XML/Premiere Pro/Shoot_selects.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\"><clip>"
                     "<pathurl>file://localhost" + f + "/media/a.mov</pathurl>"
                     "<pathurl>file://" + f + "/media/a.mov</pathurl>"
                     "<name>" + f + "/media/a.mov</name>"
                     "<pathurl>file://localhost" + r.sibling + "/b.mov</pathurl></clip></xmeml>\n");
  // One field is quoted and the other is not, so the rewrite has to cope with both forms.
  vltest::write_file(f + "/data/report.csv", "clip,destination\n\"a\",\"" + f + "/Ramps/a.mov\"\nb," + r.sibling + "/b.mov\n");
  vltest::write_file(f + "/data/engines.jsonl", "{\"file\":\"" + f + "/media/a.mov\"}\n");
  fs::create_directories(f + "/data/backups/old");
  vltest::write_file(f + "/data/backups/old/session.json", "{\"outputFolder\":\"" + f + "\"}");
  return r;
}

TEST(ChangeProjectOutput, MovesTheFolderAndRewritesItsRecordsInTheirOwnSyntax) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "move-main");
  Records r = write_records(p);
  // Results held in memory carry paths too. Without an update they would still point into the
  // folder that is gone.
  ASSERT_TRUE(driver.fn("runtime_set", {{"moment_results",
                                         {{{"file", p.folder + "/media/a.mov"}, {"moment", "A"}, {"clip", "a"},
                                           {"dest", p.folder + "/Ramps/a.mov"}}}}}).ok);
  // The line log and the backup are expected to keep naming the old folder, so their text is saved
  // for comparison before the folder moves.
  const std::string jsonl = vltest::read_file(p.folder + "/data/engines.jsonl");
  const std::string backup = vltest::read_file(p.folder + "/data/backups/old/session.json");
  // A destination whose name holds every character JSON and XML escape.
  const std::string dest = p.parent + "/Moved &<\"\\ Q";
  fs::create_directory(dest);

  // The Ramps folder sent here lies inside the project, so the reply must place it under the new
  // folder.
  json reply = moved_reply(driver, p.folder, dest, p.folder + "/Ramps");
  EXPECT_EQ(reply, (json{{"outputFolder", dest}, {"rampsFolder", dest + "/Ramps"}, {"manifestPath", dest + "/Shoot.vlmoments"}}));
  EXPECT_FALSE(fs::exists(p.folder));

  json session = json::parse(vltest::read_file(dest + "/data/session.json"));
  EXPECT_EQ(session["rows"][0]["file"], dest + "/media/a.mov");
  EXPECT_EQ(session["rows"][0]["dest"], dest + "/Ramps/a.mov");
  EXPECT_EQ(session["rows"][1]["file"], r.sibling + "/b.mov");
  EXPECT_EQ(session["outputFolder"], dest);
  // The session written by write_records had no outputDir; the move adds it beside outputFolder,
  // and rampsFolder as well.
  EXPECT_EQ(session["outputDir"], dest);
  EXPECT_EQ(session["rampsFolder"], dest + "/Ramps");
  EXPECT_EQ(session["manifestPath"], dest + "/Shoot.vlmoments");

  const std::string manifest_text = vltest::read_file(dest + "/Shoot.vlmoments");
  json manifest = json::parse(manifest_text);
  EXPECT_EQ(manifest["moments"][0]["source"], dest + "/media/a.mov");
  EXPECT_EQ(manifest["moments"][1]["source"], r.sibling + "/b.mov");
  EXPECT_EQ(manifest["rampsFolder"], dest + "/Ramps");
  EXPECT_NE(manifest_text.find("\n  \"moments\": ["), std::string::npos);  // still pretty

  const std::string xml = dest + "/XML/Premiere Pro/Shoot_selects.xml";
  // xmllint rejects the file if the ampersand or the less-than sign of the folder name went in
  // unescaped.
  auto lint = vltest::run_process("xmllint", {"--noout", xml});
  EXPECT_EQ(lint.status, 0) << lint.err;
  const std::string xml_text = vltest::read_file(xml);
  // The expected name is the unchanged part of the path up to the ampersand, followed by the
  // escaped rest. In element text only & and < are replaced here; the quote and the backslash stay
  // as they are.
  EXPECT_NE(xml_text.find("<name>" + dest.substr(0, dest.find('&')) + "&amp;&lt;\"\\ Q/media/a.mov</name>"), std::string::npos)
      << xml_text;
  EXPECT_NE(xml_text.find("file://localhost" + r.sibling + "/b.mov"), std::string::npos);
  // The slash after the folder matters: without it, the sibling "Shoot B", which rightly remains,
  // would match as well.
  EXPECT_EQ(xml_text.find("file://localhost" + p.folder + "/"), std::string::npos);
  EXPECT_EQ(xml_text.find("file://" + p.folder + "/"), std::string::npos);

  const std::string csv = vltest::read_file(dest + "/data/report.csv");
  // Inside a quoted CSV field a quote is written twice, so the one in the folder name is doubled,
  // while the unquoted sibling path is untouched.
  EXPECT_EQ(csv, "clip,destination\n\"a\",\"" + std::string(dest).replace(dest.find('"'), 1, "\"\"") +
                     "/Ramps/a.mov\"\nb," + r.sibling + "/b.mov\n");
  EXPECT_EQ(vltest::read_file(dest + "/data/engines.jsonl"), jsonl);
  EXPECT_EQ(vltest::read_file(dest + "/data/backups/old/session.json"), backup);

  // Reads back the live state, because later commands check their folders against it and not
  // against the files.
  auto state = driver.fn("runtime_get", {{"fields", {"output_folder", "generated_media_roots", "job_folders",
                                                     "moment_results", "active_job"}}});
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.value["output_folder"], dest);
  EXPECT_EQ(state.value["generated_media_roots"], json::array({dest}));
  EXPECT_EQ(state.value["job_folders"], json::array({dest}));
  EXPECT_EQ(state.value["moment_results"][0]["dest"], dest + "/Ramps/a.mov");
  EXPECT_EQ(state.value["active_job"]["outputDir"], dest);
  EXPECT_EQ(state.value["active_job"]["rampsFolder"], dest + "/Ramps");

  // An external Ramps folder stays where it is; a project without a manifest answers "".
  const std::string back = p.parent + "/Back";
  fs::create_directory(back);
  // With the manifest gone, the second move has none to report, and it must still succeed.
  fs::remove(dest + "/Shoot.vlmoments");
  reply = moved_reply(driver, dest, back, "/elsewhere/Ramps");
  EXPECT_EQ(reply, (json{{"outputFolder", back}, {"rampsFolder", "/elsewhere/Ramps"}, {"manifestPath", ""}}));
}

TEST(ChangeProjectOutput, ATimelineOverItsCapRollsTheMoveBack) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "move-big");
  write_records(p);
  const std::string big = p.folder + "/XML/big.xml";
  {
    // 65 MiB of spaces, which is over the cap. The block ends the life of the string, so the
    // memory is free again before the move runs.
    std::string bytes(65 * 1024 * 1024, ' ');
    vltest::write_file(big, bytes);
  }
  const std::string session_before = vltest::session_text(p.folder);
  const std::string dest = p.parent + "/Dest";
  fs::create_directory(dest);
  auto reply = driver.cmd("change_project_output", {{"outputDir", p.folder}, {"destination", dest}, {"rampsFolder", ""}});
  ASSERT_FALSE(reply.ok);
  // The error names the file under the destination, which shows that the folder had already been
  // renamed when the records were read. The refusal therefore needs a real move back, not just an
  // early exit.
  EXPECT_EQ(reply.error.rfind("The move was rolled back because project records could not be updated: Cannot read " + dest +
                                  "/XML/big.xml: ",
                              0),
            0u)
      << reply.error;
  EXPECT_EQ(vltest::session_text(p.folder), session_before);
  EXPECT_TRUE(fs::is_directory(dest));
  // The destination was an empty folder before the attempt, and it has to be there again, still
  // empty, after the project has gone back.
  EXPECT_TRUE(fs::is_empty(dest));
  // The runtime must agree with the disk and still name the old folder.
  EXPECT_EQ(driver.fn("runtime_get", {{"fields", {"output_folder"}}}).value["output_folder"], p.folder);
}

TEST(ChangeProjectOutput, AnotherFileSystemIsRefusedAtTheRename) {
  vltest::Driver driver;
  vltest::DriverProject p = vltest::make_driver_project(driver, "move-device");
  struct stat here {}, shm {};
  // A rename fails across devices only if the two folders really lie on different ones, so equal
  // device numbers, or a system without /dev/shm, skip the test.
  if (::stat(p.parent.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "the test folder and /dev/shm are on one file system: no second file system to move to";
  }
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the six X
  // characters.
  char pattern[] = "/dev/shm/vl-move-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dest = pattern;
  auto reply = driver.cmd("change_project_output", {{"outputDir", p.folder}, {"destination", dest}, {"rampsFolder", ""}});
  // The move relies on one rename, so it is refused across devices instead of being turned into a
  // copy that could stop half way.
  EXPECT_EQ(reply.error,
            "The project could not be moved atomically. Choose an empty folder on the same drive: Invalid cross-device link");
  EXPECT_TRUE(fs::is_directory(p.folder + "/data"));
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));
  // This folder lies outside the test's own root, so it is removed here. The call works on a
  // folder only when it is empty.
  fs::remove(dest);
}

}  // namespace
