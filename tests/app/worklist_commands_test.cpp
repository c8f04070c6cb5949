// Working-list and result commands through the test driver: membership, removing moment results
// with the clip's guard records, sweeping job sources out and back in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/worklist_commands.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

std::string make_file(const std::string& path, const std::string& bytes = "x") {
  vltest::write_file(path, bytes);
  return path;
}

json snapshot(vltest::Driver& driver) {
  auto answer = driver.fn("runtime_snapshot");
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

std::set<std::string> working_list(vltest::Driver& driver) {
  return snapshot(driver)["workingList"].get<std::set<std::string>>();
}

TEST(WorkingListMembership, AnswersInOutOrUnknownPerEntryInOrder) {
  std::string dir = vltest::fresh_dir("membership");
  std::string a = make_file(dir + "/a.mov");
  std::string b = make_file(dir + "/b.mov");
  ASSERT_EQ(::symlink(a.c_str(), (dir + "/link.mov").c_str()), 0);
  vltest::Driver driver;

  // An empty working list knows nothing, even of existing files; an empty question has an
  // empty answer.
  EXPECT_EQ(driver.cmd("working_list_membership", {{"files", {a, b}}}).value, json({"unknown", "unknown"}));
  EXPECT_EQ(driver.cmd("working_list_membership", {{"files", json::array()}}).value, json::array());

  ASSERT_TRUE(driver.fn("set_working_list", {{"files", {a}}}).ok);
  const json files = {a,
                      b,
                      dir + "/missing.mov",
                      dir + "/link.mov",
                      dir + "/./a.mov",
                      dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/a.mov",
                      std::string(a) + std::string(1, '\0') + "x",
                      ""};
  auto answer = driver.cmd("working_list_membership", {{"files", files}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, json({"in", "out", "unknown", "in", "in", "in", "unknown", "unknown"}));
}

// A job folder with guard records, two clips in the working list and one clip elsewhere with
// the same stem.
struct GuardJob {
  std::string dir, job, guards, clip, clipper, other;

  GuardJob() {
    dir = vltest::fresh_dir("guards");
    job = dir + "/job";
    guards = job + "/data/guards";
    vltest::make_dirs(guards);
    vltest::make_dirs(dir + "/src");
    vltest::make_dirs(dir + "/elsewhere");
    clip = make_file(dir + "/src/clip.mov");
    clipper = make_file(dir + "/src/clipper.mov");
    other = make_file(dir + "/elsewhere/clip.mov");
    auto record = [&](const std::string& name, const std::string& file) {
      make_file(guards + "/" + name, json{{"file", file}, {"kind", "guard"}}.dump());
    };
    record("clip.1.json", clip);
    record("clip.motion.json", dir + "/src//./clip.mov");  // the same path, written differently
    record("clip.json", clip);
    record("clipper.1.json", clipper);
    record("clip.other.json", other);  // same stem, another clip
    make_file(guards + "/clip.broken.json", "{not json");
    make_file(guards + "/clip.2.txt", json{{"file", clip}}.dump());
    make_file(guards + "/clip.notext.json", json{{"file", 5}}.dump());
  }

  void load(vltest::Driver& driver) const {
    ASSERT_TRUE(driver.fn("set_working_list", {{"files", {clip, clipper}}}).ok);
    ASSERT_TRUE(driver.fn("set_job_folders", {{"folders", {job}}}).ok);
    ASSERT_TRUE(driver.fn("set_moment_results", {{"rows",
                                                  {{{"file", clip}, {"moment", "A"}},
                                                   {{"file", clipper}, {"moment", "A"}},
                                                   {{"file", clip}, {"moment", ""}},
                                                   {{"file", clip}, {"moment", "B"}}}}})
                    .ok);
  }

  std::vector<std::string> records() const { return vltest::list_dir(guards); }
};

json remove(vltest::Driver& driver, const std::string& file, const std::string& moment) {
  auto answer = driver.cmd("remove_moment_result", {{"file", file}, {"moment", moment}});
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

std::vector<std::string> moments_left(vltest::Driver& driver) {
  std::vector<std::string> out;
  const json state = snapshot(driver);
  for (const auto& row : state["momentResults"])
    out.push_back(row["file"].get<std::string>() + "::" + row["moment"].get<std::string>());
  return out;
}

TEST(RemoveMomentResult, RemovesOneLabelAndClearsGuardsOnlyWithTheClipsLastResult) {
  GuardJob fx;
  vltest::Driver driver;
  fx.load(driver);
  const auto all_records = fx.records();

  // Not a working-list source: false, nothing changes.
  EXPECT_EQ(remove(driver, fx.other, "A"), json(false));
  EXPECT_EQ(remove(driver, fx.dir + "/src/gone.mov", "A"), json(false));
  // No result with that label.
  EXPECT_EQ(remove(driver, fx.clip, "C"), json(false));
  EXPECT_EQ(moments_left(driver).size(), 4u);

  // The empty label removes only the result whose label is empty.
  EXPECT_EQ(remove(driver, fx.clip, ""), json(true));
  EXPECT_EQ(moments_left(driver), (std::vector<std::string>{fx.clip + "::A", fx.clipper + "::A", fx.clip + "::B"}));
  // A result of the clip remains: the guard records stay.
  EXPECT_EQ(remove(driver, fx.clip, "A"), json(true));
  EXPECT_EQ(fx.records(), all_records);

  // The clip's last result goes (named through a link): its own records go, nothing else.
  ASSERT_EQ(::symlink(fx.clip.c_str(), (fx.dir + "/clip-link.mov").c_str()), 0);
  EXPECT_EQ(remove(driver, fx.dir + "/clip-link.mov", "B"), json(true));
  EXPECT_EQ(moments_left(driver), (std::vector<std::string>{fx.clipper + "::A"}));
  EXPECT_EQ(fx.records(), (std::vector<std::string>{"clip.2.txt", "clip.broken.json", "clip.notext.json",
                                                     "clip.other.json", "clipper.1.json"}));
  // With portable job paths on, the deletion is journalled: each record is backed up first.
  auto backups = vltest::list_dir(fx.job + "/data/backups");
  backups.erase(std::remove(backups.begin(), backups.end(), ".stage"), backups.end());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(vltest::list_dir(fx.job + "/data/backups/" + backups[0] + "/data/guards"),
            (std::vector<std::string>{"clip.1.json", "clip.json", "clip.motion.json"}));
}

TEST(RemoveMomentResult, PlainDeletionWithPortablePathsOffAndNothingWithoutAJob) {
  GuardJob fx;
  {
    vltest::Driver driver(vltest::DriverOptions{.env = {"VL_PORTABLE_PATHS=off"}});
    fx.load(driver);
    EXPECT_EQ(remove(driver, fx.clipper, "A"), json(true));
    EXPECT_EQ(fx.records(), (std::vector<std::string>{"clip.1.json", "clip.2.txt", "clip.broken.json", "clip.json",
                                                       "clip.motion.json", "clip.notext.json", "clip.other.json"}));
    EXPECT_FALSE(vltest::file_exists(fx.job + "/data/backups"));
  }
  vltest::Driver driver;
  fx.load(driver);
  ASSERT_TRUE(driver.fn("set_job_folders", {{"folders", json::array()}}).ok);
  EXPECT_EQ(remove(driver, fx.clipper, "A"), json(true));  // removed; no job whose records to clear
  EXPECT_EQ(moments_left(driver).size(), 3u);
}

TEST(FileStem, DropsOnlyTheLastExtension) {
  EXPECT_EQ(vl::file_stem("/a/clip.mov"), "clip");
  EXPECT_EQ(vl::file_stem("/a/clip.proxy.mov"), "clip.proxy");
  EXPECT_EQ(vl::file_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(vl::file_stem("/a/noext"), "noext");
  EXPECT_EQ(vl::file_stem("/"), std::nullopt);
}

// A job whose session names one live and one offline source; one more source only in the
// moment results.
struct SweepJob {
  std::string dir, job, saved, offline, result_only, stranger;

  SweepJob() {
    dir = vltest::fresh_dir("sweep");
    job = dir + "/job";
    vltest::make_dirs(job + "/data");
    saved = make_file(dir + "/saved.mov");
    result_only = make_file(dir + "/result.mov");
    stranger = make_file(dir + "/stranger.mov");
    offline = dir + "/offline/gone.mov";
    make_file(job + "/data/session.json",
              json{{"rows", {{{"file", saved}, {"moment", "A"}}, {{"file", offline}}, {{"clip", "no file"}}, 7}}}.dump());
  }

  void load(vltest::Driver& driver) const {
    ASSERT_TRUE(driver.fn("set_job_folders", {{"folders", {job}}}).ok);
    ASSERT_TRUE(driver.fn("set_moment_results", {{"rows", {{{"file", result_only}, {"moment", "A"}}}}}).ok);
  }
};

json readmit(vltest::Driver& driver, const json& files) {
  auto answer = driver.cmd("readmit_job_sources", {{"files", files}});
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

TEST(SweptSources, OnlyKnownSourcesAreNotedAndReadmitted) {
  SweepJob fx;
  vltest::Driver driver;

  // No loaded job: nothing is noted or put back.
  EXPECT_EQ(driver.cmd("note_swept_sources", {{"files", {fx.saved}}}).value, json(nullptr));
  EXPECT_EQ(readmit(driver, {fx.saved}), json(0));
  EXPECT_EQ(snapshot(driver)["sweptSources"], json::array());

  fx.load(driver);
  EXPECT_EQ(readmit(driver, {fx.stranger}), json(0));
  EXPECT_TRUE(working_list(driver).empty());

  // Known from the session and from the results; an offline source is known but cannot be put
  // back; the same file twice is counted each time.
  EXPECT_EQ(readmit(driver, {fx.saved}), json(1));
  EXPECT_EQ(readmit(driver, {fx.saved}), json(1));
  EXPECT_EQ(readmit(driver, {fx.result_only, fx.offline, fx.stranger}), json(1));
  EXPECT_EQ(working_list(driver), (std::set<std::string>{fx.saved, fx.result_only}));

  // Texts are compared exactly: another spelling of a known path is not known.
  EXPECT_EQ(readmit(driver, {fx.dir + "/./saved.mov"}), json(0));

  EXPECT_EQ(driver.cmd("note_swept_sources", {{"files", {fx.saved, fx.stranger, fx.offline}}}).value, json(nullptr));
  EXPECT_EQ(snapshot(driver)["sweptSources"], json({fx.offline, fx.saved}));
}

TEST(SweptSources, SweptThenReadmittedPutsBackExactlyTheKnownOnes) {
  SweepJob fx;
  std::string swept_only = make_file(fx.dir + "/swept-earlier.mov");
  vltest::Driver driver;
  fx.load(driver);
  // A source swept out earlier counts as known even though the job no longer lists it.
  ASSERT_TRUE(driver.fn("set_swept_sources", {{"files", {swept_only}}}).ok);
  ASSERT_TRUE(driver.cmd("note_swept_sources", {{"files", {fx.saved, fx.stranger}}}).ok);
  EXPECT_EQ(readmit(driver, {fx.saved, fx.stranger, swept_only}), json(2));
  EXPECT_EQ(working_list(driver), (std::set<std::string>{fx.saved, swept_only}));
}

TEST(SweptSources, UnreadableSessionAddsNothing) {
  for (const std::string text : {"{not json", "[1,2]", "{\"rows\":{\"file\":\"x\"}}"}) {
    SweepJob fx;
    vltest::write_file(fx.job + "/data/session.json", text);
    vltest::Driver driver;
    fx.load(driver);
    EXPECT_EQ(readmit(driver, {fx.saved, fx.result_only}), json(1)) << text;
  }
}

}  // namespace
