// The originals pass of a batch start through the real driver: dropped RED files find their
// proxies, the batch runs them, later proxies are found by a check and confirming the dialog
// points the manifest and the timelines at the camera originals; then the pass's edge cases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/originals_fixtures.h"
#include "support/xml_checks.h"

namespace {

using nlohmann::json;

// Compared as a whole text, dash included. The number stands for the two proxies of the RED
// fixture; a single one gives "Found 1 proxies", with the plural unchanged.
const std::string kFoundRed = "Found 2 proxies for the RED folder \u2014 analysing them for the originals.";

// Every .xml and .fcpxml file below a folder.
void timeline_files(const std::string& folder, std::vector<std::string>& out) {
  // Goes down through the subfolders and appends to the caller's list without clearing it. An
  // entry that stat cannot read, such as a link with no target, is skipped.
  for (const auto& name : vltest::list_dir(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The size checks come first because size() - 4 is unsigned: for a shorter name it would
      // wrap round and substr would throw.
      timeline_files(path, out);
    } else if ((name.size() > 4 && name.substr(name.size() - 4) == ".xml") ||
               (name.size() > 7 && name.substr(name.size() - 7) == ".fcpxml")) {
      out.push_back(path);
    }
  }
}

// Gives one entry per moment, in manifest order and with repeats; a moment without a source counts
// as an empty text.
std::vector<std::string> sources_of(const json& manifest) {
  std::vector<std::string> sources;
  for (const auto& m : manifest["moments"]) sources.push_back(m.value("source", ""));
  return sources;
}

// The row shape that confirm_originals takes and that originals.json stores, so the edge cases
// below reuse it as saved data. The reviewed flag marks it as settled by the user and keeps a
// later pass from grading it again.
json reviewed_row(const std::string& analysed, const json& original, const std::string& by = "stem") {
  return {{"analysedPath", analysed}, {"originalPath", original}, {"matchedBy", by}, {"confidence", "probable"},
          {"candidates", json::array()}, {"sidecarPresent", false}, {"reviewed", true}, {"searchScope", "near"}};
}

// The steps build on each other in one driver: the check needs the job loaded by the first batch,
// and confirming needs the moments which that batch wrote.
TEST(OriginalsWorkflow, DroppedRedFilesFindProxiesThenLaterProxiesAndConfirmedOriginals) {
  auto shoot = vltest::make_red_shoot("workflow-red");
  const std::string a001 = shoot.raw + "/A001.R3D", a002 = shoot.raw + "/A002.R3D";
  const std::string p001 = shoot.proxy + "/A001_proxy.mov", p002 = shoot.proxy + "/A002_proxy.mov";
  vltest::Driver d;
  // Declared after the driver and so destroyed before it, while the driver it was given still
  // exists.
  vltest::ClockPump pump(d);
  auto started = d.cmd("start_batch", {{"paths", {a001, a002}}, {"settings", vltest::quick_settings()}});
  ASSERT_TRUE(started.ok) << started.error;
  // A paused batch keeps the dialog from linking.
  auto paused = d.cmd("pause_batch");
  auto refused = d.cmd("confirm_originals",
                       {{"outputDir", started.value["outputDir"]}, {"rows", json::array()}, {"settings", vltest::quick_settings()}});
  // The refusal is checked only when the pause took hold; otherwise the answer is not judged. The
  // resume is asserted because a batch left paused would not reach the batch-finished event
  // awaited below.
  if (paused.ok) {
    EXPECT_EQ(refused.error, "Let the current batch finish before linking originals.");
    ASSERT_TRUE(d.cmd("resume_batch").ok);
  }

  // The proxies joined the batch after the dropped files, named after the originals' folder.
  ASSERT_EQ(started.value["files"].size(), 2u);
  // The order of the files is checked too: the proxies follow the order of their originals, A001
  // before A002.
  EXPECT_EQ(started.value["files"][0]["file"], p001);
  EXPECT_EQ(started.value["files"][1]["file"], p002);
  for (const auto& f : started.value["files"]) EXPECT_EQ(f["relativeDir"], "RAW");
  const std::string job = started.value["outputDir"];

  auto state = d.events("originals-state");
  ASSERT_EQ(state.size(), 1u);
  const json payload = state[0];
  EXPECT_EQ(payload["needs"], json::array());
  EXPECT_EQ(payload["notices"], json({kFoundRed}));
  // The proxy set is keyed by its folder. The signal tells that the folder marked its files as
  // proxies, and "located" that their originals were found.
  EXPECT_EQ(payload["store"]["proxySets"][shoot.proxy],
            json({{"folder", shoot.proxy}, {"signal", "folder"}, {"answer", "located"}}));
  // The name decides: A001_proxy without its suffix is A001. Each proxy gets a review row for the
  // dialog and a link, and the grade stays "probable" until someone confirms it.
  for (const auto& [proxy, original] : {std::pair{p001, a001}, std::pair{p002, a002}}) {
    const json review = payload["store"]["reviews"][proxy];
    EXPECT_EQ(review["originalPath"], original);
    EXPECT_EQ(review["matchedBy"], "stem");
    EXPECT_EQ(review["confidence"], "probable");
    EXPECT_EQ(review["searchScope"], "near");
    EXPECT_EQ(payload["store"]["links"][proxy]["originalPath"], original);
  }
  EXPECT_TRUE(d.events("needs-proxies").empty());
  // Reads the state held in memory, where the event above carried what was sent to the page.
  auto view = d.fn("originals.runtime_view");
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.value["jobStores"], json({job}));
  ASSERT_TRUE(view.value["seenFiles"].contains(p001));
  struct stat st {};
  ASSERT_EQ(::stat(p001.c_str(), &st), 0);
  // The size on record has to be the file's real one, because a watch pass leaves out a known file
  // only when its recorded version still matches.
  EXPECT_EQ(view.value["seenFiles"][p001]["size"], static_cast<uint64_t>(st.st_size));

  // The number counts the events since the driver started, which is why the wait for the next
  // batch asks for 2.
  ASSERT_TRUE(vltest::wait_events(d, "batch-finished", 1));
  // Exports are flushed before the manifest is read, so that the file on disk is up to date.
  ASSERT_TRUE(d.cmd("flush_exports").ok);
  const std::string manifest_path = vltest::manifest_of(job);
  ASSERT_FALSE(manifest_path.empty());
  auto sources = sources_of(json::parse(vltest::read_file(manifest_path)));
  // The manifest names the proxies as sources, since they are what was analysed. Confirming below
  // adds the original beside them and leaves the source as it is.
  ASSERT_NE(std::find(sources.begin(), sources.end(), p001), sources.end());
  ASSERT_NE(std::find(sources.begin(), sources.end(), p002), sources.end());

  // A proxy rendered after the analysis.
  auto elsewhere = d.cmd("check_original_proxies", {{"outputDir", vltest::fresh_dir("workflow-other")}});
  EXPECT_EQ(elsewhere.error, "Job folder is not loaded.");
  // Here the stem is A001 itself, without the suffix. It is a second proxy for an original that
  // already has one, and the check must still find it.
  const std::string later = shoot.proxy + "/A001.mov";
  vltest::place_proxy(later);
  auto checked = d.cmd("check_original_proxies", {{"outputDir", job}});
  ASSERT_TRUE(checked.ok) << checked.error;
  // Only the new file comes back; the two proxies known from the first batch are not offered
  // again.
  EXPECT_EQ(checked.value["paths"], json({later}));
  EXPECT_EQ(checked.value["folders"], 1);
  EXPECT_EQ(checked.value["report"]["notices"],
            json({"Found 1 proxies for the RED folder \u2014 analysing them for the originals."}));
  EXPECT_EQ(checked.value["report"]["outputDir"], job);
  // The page analyses what the check found: the new proxy joins the folder of the proxies found
  // beside the originals before it, not the clips dropped without a folder.
  auto analysed = d.cmd("start_batch", {{"paths", {later}}, {"settings", vltest::quick_settings()},
                                        {"recordedOriginals", true}});
  ASSERT_TRUE(analysed.ok) << analysed.error;
  ASSERT_EQ(analysed.value["files"].size(), 1u);
  EXPECT_EQ(analysed.value["files"][0]["relativeDir"], "RAW");
  ASSERT_TRUE(vltest::wait_events(d, "batch-finished", 2));

  // Confirming: an offline original changes nothing; a reviewed row relinks the moments.
  const std::string before = vltest::read_file(manifest_path);
  auto offline = d.cmd("confirm_originals", {{"outputDir", job},
                                             {"rows", json::array({reviewed_row(p001, shoot.root + "/Gone/A001.R3D")})},
                                             {"settings", vltest::quick_settings()}});
  EXPECT_EQ(offline.error, "Original is offline: " + shoot.root + "/Gone/A001.R3D");
  // The whole text is compared, so the refusal has to come before anything is written.
  EXPECT_EQ(vltest::read_file(manifest_path), before);

  auto linked = d.cmd("confirm_originals",
                      {{"outputDir", job}, {"rows", json::array({reviewed_row(p001, a001)})}, {"settings", vltest::quick_settings()}});
  ASSERT_TRUE(linked.ok) << linked.error;
  // One row was sent and the answer is 1.
  EXPECT_EQ(linked.value, 1);
  const json manifest = json::parse(vltest::read_file(manifest_path));
  // Counts the moments that were checked. Without it the loop would also pass if no moment had
  // p001 as its source.
  size_t relinked = 0;
  for (const auto& m : manifest["moments"]) {
    // Only p001 was confirmed, so moments of other sources are not judged here.
    if (m["source"] != p001) continue;
    ++relinked;
    EXPECT_EQ(m["analysedPath"], p001);
    EXPECT_EQ(m["originalPath"], a001);
  }
  EXPECT_GT(relinked, 0u);
  std::vector<std::string> timelines;
  timeline_files(job, timelines);
  ASSERT_FALSE(timelines.empty());
  // Set when at least one .xml timeline points at the original. Not each of them has to use this
  // clip, but none may still point at its proxy.
  bool selects_name_original = false;
  for (const auto& path : timelines) {
    const std::string text = vltest::read_file(path);
    if (path.size() > 7 && path.substr(path.size() - 7) == ".fcpxml") {
      vltest::expect_valid_fcpxml(text, path);
    } else {
      vltest::expect_sound_xmeml(text, path);
      // Searching with the closing tag limits the match to the end of a file address, so the same
      // name elsewhere in the timeline, in a clip name for instance, does not count.
      if (text.find("A001.R3D</pathurl>") != std::string::npos) selects_name_original = true;
      EXPECT_EQ(text.find("A001_proxy.mov</pathurl>"), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(selects_name_original);
}

// A later drop into the job (a BRAW original and a new clip): the proxies the pass finds again
// beside the RED originals already have results, so they are not analysed a second time.
TEST(OriginalsWorkflow, ALaterRawDropLeavesTheAnalysedProxiesAlone) {
  auto shoot = vltest::make_red_shoot("workflow-braw");
  const std::string a001 = shoot.raw + "/A001.R3D", a002 = shoot.raw + "/A002.R3D";
  const std::string p001 = shoot.proxy + "/A001_proxy.mov";
  vltest::Driver d;
  vltest::ClockPump pump(d);
  auto first = d.cmd("start_batch", {{"paths", {a001, a002}}, {"settings", vltest::quick_settings()}});
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.value["files"].size(), 2u);
  const std::string job = first.value["outputDir"];
  // The first batch has to be finished, or the proxies would have no results yet when the second
  // drop arrives.
  ASSERT_TRUE(vltest::wait_events(d, "batch-finished", 1));

  const std::string braw = shoot.raw + "/B001.braw";
  vltest::write_file(braw, std::string(4096, 'b'));
  // Lies in a folder of its own, away from RAW and its proxies, so it joins the batch for no other
  // reason than being dropped.
  const std::string fresh = shoot.root + "/Other/C001.mov";
  vltest::place_proxy(fresh, 1);
  // Passing the job to the settings sends the second batch into the same job; without it the
  // results of the first would not be taken into account.
  auto later = d.cmd("start_batch", {{"paths", {braw, fresh}}, {"settings", vltest::quick_settings(job)}});
  ASSERT_TRUE(later.ok) << later.error;
  // Of the two dropped files one runs: the BRAW is not analysed itself, and the RED proxies found
  // again are left out.
  ASSERT_EQ(later.value["files"].size(), 1u) << later.value.dump();
  EXPECT_EQ(later.value["files"][0]["file"], fresh);
  ASSERT_TRUE(vltest::wait_events(d, "batch-finished", 2));

  // One analysis start for each clip.
  size_t starts_p001 = 0, starts_fresh = 0;
  // The log covers both batches of the job, so a single line for p001 shows that the second batch
  // did not start it again. The fresh clip has its one line from that second batch.
  for (const auto& line : vltest::split_lines(vltest::read_file(job + "/data/analysis-starts.log"))) {
    if (line.find("clip=" + p001) != std::string::npos) ++starts_p001;
    if (line.find("clip=" + fresh) != std::string::npos) ++starts_fresh;
  }
  EXPECT_EQ(starts_p001, 1u);
  EXPECT_EQ(starts_fresh, 1u);
}

// Three cameras' originals share a folder and two of them have proxies. A BRAW dropped with an
// unrelated clip takes none of the other cameras' proxies; the check later finds only the BRAW's
// own proxy; and the proxy folder dropped into the job links each proxy to its own camera's
// original by name, never to the BRAW the job knew first.
TEST(OriginalsWorkflow, EachProxyTakesItsOwnCamerasOriginalWhateverWasDropped) {
  // The three steps use one job on purpose: the BRAW is the first original the job knows, and the
  // last step checks that this gives it no claim on the other cameras' proxies.
  const auto shoot = vltest::make_mixed_shoot("workflow-mixed");
  const std::string job = shoot.root + "/Job";
  const std::string clip = shoot.root + "/Card/X001.mov";
  vltest::make_dirs(job);
  vltest::place_proxy(clip, 1);
  const std::string a_proxy = shoot.proxies + "/A001_C001.mov", c_proxy = shoot.proxies + "/C001_C003.mov";
  // An array with one object: the three pairs make the object and the outer braces the array, the
  // shape of the needs list in the event.
  const json braw_need = {{{"file", shoot.braw}, {"folder", shoot.raw}, {"format", "Blackmagic RAW (.BRAW)"}}};
  // The climb of an outward search stops at the shoot's root.
  vltest::DriverOptions options;
  options.home = shoot.root;
  vltest::Driver d(options);
  vltest::ClockPump pump(d);

  // 1. The BRAW alone needs proxies; the clip runs by itself.
  auto first = d.cmd("start_batch", {{"paths", {shoot.braw, clip}}, {"settings", vltest::quick_settings(job)}});
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.value["files"].size(), 1u) << first.value["files"].dump();
  EXPECT_EQ(first.value["files"][0]["file"], clip);
  auto state = d.events("originals-state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["store"]["links"], json::object());
  EXPECT_EQ(state[0]["store"]["reviews"], json::object());
  EXPECT_EQ(state[0]["notices"], json::array());
  EXPECT_EQ(state[0]["needs"], braw_need);
  // The same list is sent a second time as an event of its own, once for the batch.
  EXPECT_EQ(d.events("needs-proxies"), std::vector<json>{braw_need});
  ASSERT_TRUE(vltest::wait_events(d, "batch-finished", 1));
  ASSERT_TRUE(d.cmd("flush_exports").ok);

  // 2. The BRAW's proxy made later: the check takes it, and only it.
  const std::string b_proxy = shoot.proxies + "/B001_C002.mov";
  // Placed after the first batch has finished, so that batch could not have found it.
  vltest::place_proxy(b_proxy);
  auto checked = d.cmd("check_original_proxies", {{"outputDir", job}});
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_EQ(checked.value["paths"], json({b_proxy}));
  EXPECT_EQ(checked.value["report"]["notices"],
            json({"Found 1 proxies for the BRAW folder \u2014 analysing them for the originals."}));
  // The BRAW waited for a proxy after the first batch; the link made by the check takes it off the
  // list.
  EXPECT_EQ(checked.value["report"]["needs"], json::array());
  const json links = checked.value["report"]["store"]["links"];
  // A count of one shows that the proxies of the other two cameras, which lie in the same folder,
  // were not linked on the way.
  EXPECT_EQ(links.size(), 1u) << links.dump();
  EXPECT_EQ(links[b_proxy]["originalPath"], shoot.braw);
  EXPECT_EQ(links[b_proxy]["matchedBy"], "stem");

  // 3. The proxy folder dropped into the job: each proxy by its name, nothing by folder alone.
  auto second = d.cmd("start_batch", {{"paths", {shoot.proxies}}, {"settings", vltest::quick_settings(job)}});
  ASSERT_TRUE(second.ok) << second.error;
  state = d.events("originals-state");
  // Two events after two batches, although a check ran between them: the check gives its report as
  // its answer and not as an originals-state event.
  ASSERT_EQ(state.size(), 2u);
  // A reference into the list fetched just above; fetching the events into that variable again
  // would leave it dangling.
  const json& store = state[1]["store"];
  // C001 is part of both A001_C001 and C001_C003, so a match on a shared part of the name could
  // not tell these two cameras apart. The single candidate checked below shows that the full stem
  // decides.
  for (const auto& [proxy, original] : {std::pair{a_proxy, shoot.r3d}, std::pair{b_proxy, shoot.braw},
                                        std::pair{c_proxy, shoot.ari}}) {
    SCOPED_TRACE(proxy);
    EXPECT_EQ(store["links"][proxy]["originalPath"], original);
    EXPECT_EQ(store["reviews"][proxy]["matchedBy"], "stem");
    EXPECT_EQ(store["reviews"][proxy]["confidence"], "probable");
    EXPECT_EQ(store["reviews"][proxy]["candidates"], json({original}));
  }
  EXPECT_EQ(state[1]["needs"], json::array());
  // One notice for each format, even though the three originals share a folder, and in the order
  // ARRI, BRAW, RED, which is not the order of the proxies above.
  EXPECT_EQ(state[1]["notices"], json({"Linked 1 proxies to their ARRI originals in " + shoot.raw + ".",
                                       "Linked 1 proxies to their BRAW originals in " + shoot.raw + ".",
                                       "Linked 1 proxies to their RED originals in " + shoot.raw + "."}));
  ASSERT_TRUE(vltest::wait_events(d, "batch-finished", 2));
}

// ---------------------------------------------------------------------------------------------
// Edge cases of the pass: each lays out its folders, drops files and reads the originals-state.

struct PassCase {
  // Shown in the trace of a failure, which is what tells the cases apart, since they run in one
  // test.
  std::string name;
  // Lays out files under `root` and the job folder; answers the paths to drop.
  std::function<std::vector<std::string>(const std::string& root, const std::string& job)> setup;
  // Gets the payload of the originals-state event, and the driver for the cases that also look at
  // other events or at the state in memory.
  std::function<void(const std::string& root, const std::string& job, const json& payload, vltest::Driver& d)> check;
  std::vector<std::string> env;  // driver environment changes
};

// The files are empty and have no extension, so they are no media and merely use up entries of a
// search.
void fill_folder(const std::string& folder, int count) {
  vltest::make_dirs(folder);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "/f%05d", i);
    int fd = ::open((folder + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(OriginalsPass, EdgeCases) {
  // The format text the page is shown for a RED original that still waits for proxies.
  const std::string red = "RED REDCODE RAW (.R3D)";
  // A proxy folder two levels below Home, its RED original one level below.
  const auto home_shoot = [](const std::string& root, const std::string&) {
    vltest::write_red_original(root + "/Home/RAW/A001.R3D");
    vltest::place_proxy(root + "/Home/Cards/Proxy/A001_proxy.mov");
    return std::vector<std::string>{root + "/Home/Cards/Proxy"};
  };
  const std::vector<PassCase> cases = {
      {"no RAW and no signal: nothing recorded, nothing saved",
       [](const std::string& root, const std::string&) {
         // The clip is readable and neither its name nor its folder speaks of proxies, so the pass
         // has nothing to record.
         vltest::place_proxy(root + "/Shoot/take.mov");
         return std::vector<std::string>{root + "/Shoot/take.mov"};
       },
       [](const std::string&, const std::string& job, const json& p, vltest::Driver&) {
         EXPECT_EQ(p["store"]["originals"], json::object());
         EXPECT_EQ(p["store"]["reviews"], json::object());
         EXPECT_EQ(p["store"]["proxySets"], json::object());
         EXPECT_EQ(p["needs"], json::array());
         EXPECT_EQ(p["notices"], json::array());
         // The event is sent all the same, but an empty store must not leave a file behind in the
         // job.
         EXPECT_FALSE(vltest::file_exists(job + "/data/originals.json"));
       },
       {}},
      {"proxy folder dropped with its RAW folder beside it: found by the outward search",
       [](const std::string& root, const std::string&) {
         // Here the proxies are dropped and the original has to be found, the reverse of the
         // workflow tests above.
         vltest::write_red_original(root + "/Day/RAW/A001.R3D");
         vltest::place_proxy(root + "/Day/Proxy/A001_proxy.mov");
         return std::vector<std::string>{root + "/Day/Proxy"};
       },
       [](const std::string& root, const std::string&, const json& p, vltest::Driver&) {
         const json review = p["store"]["reviews"][root + "/Day/Proxy/A001_proxy.mov"];
         EXPECT_EQ(review["originalPath"], root + "/Day/RAW/A001.R3D");
         // "outward" marks an original found by climbing from the proxy's folder; "near" is the
         // scope when the original was dropped and the proxy found beside it.
         EXPECT_EQ(review["searchScope"], "outward");
         EXPECT_EQ(review["confidence"], "probable");
         // The wording is "Linked" and not "Found ... analysing", because the proxies were dropped
         // themselves and did not have to be added to the batch.
         EXPECT_EQ(p["notices"], json({"Linked 1 proxies to their RED originals in " + root + "/Day/RAW."}));
         EXPECT_EQ(p["needs"], json::array());
         EXPECT_EQ(p["store"]["proxySets"][root + "/Day/Proxy"]["answer"], "located");
       },
       {}},
      {"folder answered originals: never probed or matched, unreviewed rows dropped",
       [](const std::string& root, const std::string& job) {
         // By folder and name this is a clear match, so nothing but the stored answer can keep the
         // two apart.
         vltest::write_red_original(root + "/RAW/A001.R3D");
         vltest::place_proxy(root + "/RAW/Proxy/A001_proxy.mov");
         vltest::make_dirs(job + "/data");
         // The answer is kept per folder, in a file separate from the links and reviews.
         vltest::write_file(job + "/data/originals-decisions.json",
                            json({{root + "/RAW/Proxy", {{"decision", "originals"}}}}).dump());
         // A saved store that contradicts the answer: it has a link and a review for the proxy,
         // and the row does not carry the reviewed flag. The pass has to drop both when it loads
         // them.
         vltest::write_file(
             job + "/data/originals.json",
             json({{"version", 2},
                   {"links", {{root + "/RAW/Proxy/A001_proxy.mov",
                               {{"originalPath", root + "/RAW/A001.R3D"}, {"matchedBy", "stem"},
                                {"confirmedAt", "2020-01-01T00:00:00Z"}, {"confidence", "probable"}}}}},
                   {"reviews", {{root + "/RAW/Proxy/A001_proxy.mov", {{"analysedPath", root + "/RAW/Proxy/A001_proxy.mov"}}}}},
                   {"proxySets", {{root + "/RAW/Proxy", {{"folder", root + "/RAW/Proxy"}, {"signal", "folder"}}}}}})
                 .dump());
         return std::vector<std::string>{root + "/RAW/A001.R3D"};
       },
       [red](const std::string& root, const std::string&, const json& p, vltest::Driver& d) {
         EXPECT_EQ(p["store"]["reviews"], json::object());
         EXPECT_EQ(p["store"]["links"], json::object());
         // The saved set had no answer; it is filled in from the decisions file.
         EXPECT_EQ(p["store"]["proxySets"][root + "/RAW/Proxy"]["answer"], "originals");
         // The files in the answered folder do not count as proxies, so the dropped original is
         // still waiting for one.
         EXPECT_EQ(p["needs"], json({{{"file", root + "/RAW/A001.R3D"}, {"folder", root + "/RAW"}, {"format", red}}}));
         EXPECT_EQ(p["notices"], json::array());
         auto view = d.fn("originals.runtime_view").value;
         EXPECT_EQ(view["folderAnswers"][root + "/RAW/Proxy"]["decision"], "originals");
         // The file is recorded as seen although it was not matched.
         EXPECT_TRUE(view["seenFiles"].contains(root + "/RAW/Proxy/A001_proxy.mov"));
       },
       {}},
      {"a reviewed row is never graded again",
       [](const std::string& root, const std::string& job) {
         vltest::write_red_original(root + "/RAW/A001.R3D");
         vltest::write_red_original(root + "/RAW/A002.R3D");
         vltest::place_proxy(root + "/RAW/Proxy/A001_proxy.mov");
         vltest::place_proxy(root + "/RAW/Proxy/A002_proxy.mov");
         vltest::make_dirs(job + "/data");
         // The row ties A001_proxy to A002, against the names. Grading it again would choose A001,
         // so a lost review would show at once.
         json row = reviewed_row(root + "/RAW/Proxy/A001_proxy.mov", root + "/RAW/A002.R3D", "manual");
         row["confidence"] = "confirmed";
         row["searchScope"] = "";
         vltest::write_file(job + "/data/originals.json",
                            json({{"version", 2}, {"reviews", {{root + "/RAW/Proxy/A001_proxy.mov", row}}}}).dump());
         return std::vector<std::string>{root + "/RAW/A001.R3D", root + "/RAW/A002.R3D"};
       },
       [](const std::string& root, const std::string&, const json& p, vltest::Driver&) {
         json row = reviewed_row(root + "/RAW/Proxy/A001_proxy.mov", root + "/RAW/A002.R3D", "manual");
         row["confidence"] = "confirmed";
         row["searchScope"] = "";
         // Compared as a whole row, so a change to a single field, such as the confidence or the
         // scope, would fail too.
         EXPECT_EQ(p["store"]["reviews"][root + "/RAW/Proxy/A001_proxy.mov"], row);
         EXPECT_FALSE(p["store"]["links"].contains(root + "/RAW/Proxy/A001_proxy.mov"));
         // The second proxy has no saved row and goes through the normal matching in the same
         // pass.
         EXPECT_EQ(p["store"]["reviews"][root + "/RAW/Proxy/A002_proxy.mov"]["searchScope"], "near");
         // Counts one proxy and not two: the one with the reviewed row is not announced as found.
         EXPECT_EQ(p["notices"], json({"Found 1 proxies for the RED folder \u2014 analysing them for the originals."}));
         // A001 is left waiting because its namesake was given to A002 by the reviewed row.
         ASSERT_EQ(p["needs"].size(), 1u);
         EXPECT_EQ(p["needs"][0]["file"], root + "/RAW/A001.R3D");
       },
       {}},
      {"budget reached: ambiguous matches and one sorted note per folder",
       [](const std::string& root, const std::string&) {
         vltest::write_red_original(root + "/Day/RAW/A001.R3D");
         vltest::write_red_original(root + "/Day/RAW/B001.R3D");
         // These 20,000 empty files use up the search budget around the two originals.
         fill_folder(root + "/Day/RAW/filler", 20000);
         vltest::place_proxy(root + "/Day/Proxy2/B001_proxy.mov");
         vltest::place_proxy(root + "/Day/Proxy1/A001_proxy.mov");
         // Proxy2 is dropped first, so the sorted notes expected below cannot come from the order
         // of the drop.
         return std::vector<std::string>{root + "/Day/Proxy2", root + "/Day/Proxy1"};
       },
       [](const std::string& root, const std::string&, const json& p, vltest::Driver&) {
         for (const char* proxy : {"/Day/Proxy1/A001_proxy.mov", "/Day/Proxy2/B001_proxy.mov"}) {
           const json review = p["store"]["reviews"][root + proxy];
           // The same names would be "probable" after a complete search. After a cut-off one the
           // match is only suggested, because another candidate may lie in the part that was not
           // searched.
           EXPECT_EQ(review["confidence"], "ambiguous") << proxy;
           EXPECT_EQ(review["searchScope"], "outward") << proxy;
         }
         // An ambiguous match stays a review row and makes no link, which is why two entries are
         // still waiting below.
         EXPECT_EQ(p["store"]["links"], json::object());
         EXPECT_EQ(p["store"]["searchNotes"],
                   json({"Search limit reached near " + root + "/Day/Proxy1 \u2014 review suggested matches.",
                         "Search limit reached near " + root + "/Day/Proxy2 \u2014 review suggested matches."}));
         EXPECT_EQ(p["notices"], json::array());
         EXPECT_EQ(p["needs"].size(), 2u);
       },
       {}},
      {"the home folder stops the climb", home_shoot,
       [](const std::string& root, const std::string&, const json& p, vltest::Driver&) {
         const json review = p["store"]["reviews"][root + "/Home/Cards/Proxy/A001_proxy.mov"];
         // The row is there even though nothing was found, with null for the original. The climb
         // from Cards/Proxy passes Cards and ends at Home, so Home/RAW is not looked at.
         EXPECT_EQ(review["originalPath"], nullptr);
         EXPECT_EQ(review["searchScope"], "outward");
         EXPECT_EQ(p["store"]["proxySets"][root + "/Home/Cards/Proxy"]["signal"], "folder");
         // The folder is known as a proxy folder by its signal, but the answer stays empty because
         // no original was located.
         EXPECT_EQ(p["store"]["proxySets"][root + "/Home/Cards/Proxy"]["answer"], "");
       },
       {"HOME=@root/Home"}},
      {"HOME unset: the climb goes on", home_shoot,
       [](const std::string& root, const std::string&, const json& p, vltest::Driver&) {
         // The same layout as in the case before, with HOME taken out of the environment: the
         // climb now reaches the folder Home, and RAW below it gives the match.
         const json review = p["store"]["reviews"][root + "/Home/Cards/Proxy/A001_proxy.mov"];
         EXPECT_EQ(review["originalPath"], root + "/Home/RAW/A001.R3D");
         EXPECT_EQ(review["searchScope"], "outward");
       },
       {"HOME"}},
      {"empty and unreadable files are originals of the class unreadable",
       [](const std::string& root, const std::string&) {
         // One file has no bytes and the other has bytes that are not a video. They share the
         // class but end differently, since only bad.mov has a proxy.
         vltest::make_dirs(root + "/Cards");
         vltest::write_file(root + "/Cards/empty.mov", "");
         vltest::write_file(root + "/Cards/bad.mov", "not a video at all");
         vltest::place_proxy(root + "/Cards/Proxy/bad_proxy.mov");
         return std::vector<std::string>{root + "/Cards/bad.mov", root + "/Cards/empty.mov"};
       },
       [](const std::string& root, const std::string&, const json& p, vltest::Driver& d) {
         EXPECT_EQ(p["store"]["originals"][root + "/Cards/bad.mov"]["format"], "Unreadable video");
         // An unreadable file is matched by name like a camera original: bad_proxy without its
         // suffix is bad.
         EXPECT_EQ(p["store"]["links"][root + "/Cards/Proxy/bad_proxy.mov"]["originalPath"], root + "/Cards/bad.mov");
         EXPECT_EQ(p["notices"], json({"Found 1 proxies for the unreadable folder \u2014 analysing them for the originals."}));
         // The empty file holds no video: no proxy helps it, so it waits for none and is named
         // as damaged instead.
         EXPECT_EQ(p["needs"], json::array());
         EXPECT_TRUE(d.events("needs-proxies").empty());
         auto warnings = d.events("batch-warning");
         // Exactly one warning: bad.mov is not named, because its proxy takes its place.
         ASSERT_EQ(warnings.size(), 1u);
         EXPECT_EQ(warnings[0]["message"], root + "/Cards/empty.mov was left out: the video is damaged or empty.");
       },
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolved, because the checks compare it with the paths in the payload as text.
    const std::string root = vl::canonical_or_given(vltest::fresh_dir("pass-case"));
    const std::string job = root + "/Job";
    // Made before the setup runs, which may put saved data into the job; the driver starts after
    // that and so finds the files in place.
    vltest::make_dirs(job);
    auto paths = c.setup(root, job);
    vltest::DriverOptions options;
    // The climb of an outward search stops at the home folder: the case's own root, so that it
    // never lists the other fixtures.
    options.home = root;
    for (std::string entry : c.env) {
      // "HOME=@root/Home" becomes HOME set to the Home folder of this case. An entry without a
      // value, plain "HOME", is passed on as it is and stands for removing the variable. The entry
      // is a copy, so the table stays unchanged.
      if (auto at = entry.find("@root"); at != std::string::npos) entry.replace(at, 5, root);
      options.env.push_back(entry);
    }
    // A new driver for each case, so events and stores of an earlier case cannot reach the checks
    // of this one.
    vltest::Driver d(options);
    // The answer of the start is not asserted: the cases are judged by the originals-state event,
    // and the start's error is shown only if that event does not come.
    auto started = d.cmd("start_batch", {{"paths", paths}, {"settings", vltest::quick_settings(job)}});
    auto state = d.wait_event("originals-state", 60000);
    ASSERT_TRUE(state.ok) << started.error;
    EXPECT_EQ(state.value["outputDir"], job);
    // A failed assertion inside a check ends that check and the loop goes on with the next case,
    // while a missing event above ends the whole test.
    c.check(root, job, state.value, d);
  }
}

}  // namespace
