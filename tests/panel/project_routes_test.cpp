// The panel's routes with state: project cache sizes and clearing, and the recent manifests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "panel/panel_client.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// Drives the panel's HTTP routes for project caches and recent manifests through a live driver,
// checking both the JSON replies and what is left on disk. The service struct calls the driver
// once, takes the port and token from the discovery record in the driver's home, and sends that
// token with each request. The cache tests build a small project with known byte counts, so sizes
// before and after a clear can be worked out by hand. The last test writes the registry file
// itself and compares it with the reply. Some tests also call driver functions directly to set or
// read the app's state.
struct ProjectRoutesService {
  // EXPECT is used because a failing ASSERT returns from the function, which gtest does not
  // support in a constructor. If no discovery record is found, discovery keeps its default value
  // and the test still goes on to its requests.
  ProjectRoutesService() {
    EXPECT_TRUE(driver.fn("echo").ok);
    auto d = vltest::read_panel_discovery(driver.home());
    EXPECT_TRUE(d.has_value());
    if (d) discovery = *d;
  }
  vltest::PanelResponse post(const std::string& target, const json& body) {
    return vltest::panel_request(discovery.port, "POST", target, discovery.token, body.dump());
  }
  vltest::PanelResponse get(const std::string& target) {
    return vltest::panel_request(discovery.port, "GET", target, discovery.token);
  }
  vltest::Driver driver;
  vltest::PanelDiscovery discovery;
};

// ASSERT works here since the function returns void, but a failure only leaves this helper; the
// calling test carries on. With -p an existing folder is no error and missing parents are made.
void mkdirs(const std::string& path) { ASSERT_EQ(vltest::run_process("mkdir", {"-p", path}).status, 0); }

// A project folder: manifest, remembered entries (4 + 5 + 6 + 7 bytes), an analysis cache of
// 100 bytes, a preview cache and a session file that no kind touches.
std::string make_project(const std::string& label) {
  std::string p = vltest::fresh_dir(label) + "/Shoot";
  mkdirs(p + "/data/relink");
  mkdirs(p + "/data/relinked");
  // The cached file goes into a subfolder, so its 100 bytes are found only by walking the cache to
  // its full depth.
  mkdirs(p + "/data/analysis-cache/a");
  mkdirs(p + "/data/cache");
  mkdirs(p + "/Ramps");
  // These two bytes lie outside data and are not part of projectDataBytes, which is 126 and not
  // 128.
  vltest::write_file(p + "/Shoot.vlmoments", "{}");
  vltest::write_file(p + "/data/relink/x", "1234");
  vltest::write_file(p + "/data/relinked/y", "12345");
  vltest::write_file(p + "/data/originals-decisions.json", "123456");
  vltest::write_file(p + "/data/originals.json", "1234567");
  vltest::write_file(p + "/data/analysis-cache/a/b", std::string(100, 'z'));
  // Together with session.json this makes 4 bytes that belong to neither kind but still count as
  // project data.
  vltest::write_file(p + "/data/cache/keep", "kk");
  vltest::write_file(p + "/data/session.json", "{}");
  return p;
}

TEST(PanelProjectCache, SizesAndFolderRefusals) {
  ProjectRoutesService service;
  std::string project = make_project("cache-sizes");
  // The status route does not check the kind: this unknown one still gets a 200.
  auto status = service.post("/v1/project-cache-status", {{"outputDir", project}, {"kind", "ignored"}});
  ASSERT_EQ(status.status, 200) << status.body;
  // 126 is 100 for the analysis cache, 22 remembered, and 4 for cache/keep and session.json.
  EXPECT_EQ(status.json(), json({{"analysisBytes", 100}, {"projectDataBytes", 126}, {"rememberedBytes", 22}}));

  std::string bare = vltest::fresh_dir("cache-bare");
  // The first three rows each get one check further: relative, absolute but absent, present
  // without a manifest. The last names the manifest file itself, which is not a folder and gets
  // the same answer as a folder without one.
  const std::pair<json, std::string> refusals[] = {
      {{{"outputDir", "relative/dir"}}, "Project output folder must be absolute."},
      {{{"outputDir", bare + "/missing"}}, "Project output folder is missing."},
      {{{"outputDir", bare}}, "That folder does not contain an imported Velloran project manifest."},
      {{{"outputDir", project + "/Shoot.vlmoments"}}, "That folder does not contain an imported Velloran project manifest."},
  };
  for (const auto& [body, error] : refusals) {
    auto r = service.post("/v1/project-cache-clear", body);  // no kind: the folder error comes first
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], error);
  }
  // Without outputDir the request is refused as a whole, although its kind is a valid one.
  EXPECT_EQ(service.post("/v1/project-cache-status", {{"kind", "analysis"}}).json()["error"], "Invalid project cache request.");
  EXPECT_EQ(service.post("/v1/project-cache-clear", {{"outputDir", project}}).json()["error"], "Cache kind is required.");
  // An explicit null counts as no kind at all.
  EXPECT_EQ(service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", nullptr}}).json()["error"],
            "Cache kind is required.");
  // Kinds are matched with their case, so Analysis is not accepted for analysis.
  EXPECT_EQ(service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", "Analysis"}}).json()["error"],
            "Cache kind must be remembered or analysis.");
}

TEST(PanelProjectCache, ClearingAnalysisTwiceAndRememberedOfTheLoadedJob) {
  ProjectRoutesService service;
  std::string project = make_project("cache-clear");
  // A link inside the analysis cache to a file outside it: removed as a link, never followed.
  std::string outside = vltest::fresh_dir("cache-outside") + "/precious";
  vltest::write_file(outside, "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (project + "/data/analysis-cache/a/link").c_str()), 0);
  auto first = service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", "analysis"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // Only the 100 bytes of a/b are reported: neither the link nor the 4 bytes behind it count. The
  // project data falls from 126 to 26.
  EXPECT_EQ(first.json(), json({{"analysisBytes", 0}, {"clearedBytes", 100}, {"projectDataBytes", 26}, {"rememberedBytes", 22}}));
  EXPECT_EQ(vltest::read_file(outside), "keep");
  // A repeat has nothing left to remove and answers with 0 cleared bytes.
  auto second = service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", "analysis"}});
  EXPECT_EQ(second.json()["clearedBytes"], 0);

  // Loads the project into the app with a working list, so that clearing the remembered entries
  // has state to reset as well as files to delete.
  ASSERT_TRUE(service.driver.fn("set_output_folder", {{"folder", project}}).ok);
  ASSERT_TRUE(service.driver.fn("set_working_list", {{"files", {project + "/clip.mov"}}}).ok);
  auto remembered = service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", "remembered"}});
  ASSERT_EQ(remembered.status, 200) << remembered.body;
  EXPECT_EQ(remembered.json(), json({{"analysisBytes", 0}, {"clearedBytes", 22}, {"projectDataBytes", 4}, {"rememberedBytes", 0}}));
  // analysis-cache is absent too: the first clear took the folder itself and not just its
  // contents.
  EXPECT_EQ(vltest::list_dir(project + "/data"), (std::vector<std::string>{"cache", "session.json"}));
  EXPECT_TRUE(vltest::file_exists(project + "/Shoot.vlmoments"));
  EXPECT_EQ(service.driver.fn("runtime_snapshot").value["workingList"], json::array());
}

TEST(PanelProjectCache, LinkedEntriesAreRefused) {
  ProjectRoutesService service;
  std::string other = vltest::fresh_dir("cache-other");
  vltest::write_file(other + "/originals.json", "elsewhere");
  mkdirs(other + "/relink");
  vltest::write_file(other + "/relink/z", "zz");
  {
    // data/originals.json is a link: the earlier entries are gone, the link and its target stay.
    std::string project = make_project("cache-link-file");
    ASSERT_TRUE(service.driver.fn("set_working_list", {{"files", {"/a.mov"}}}).ok);
    ::unlink((project + "/data/originals.json").c_str());
    ASSERT_EQ(::symlink((other + "/originals.json").c_str(), (project + "/data/originals.json").c_str()), 0);
    auto r = service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", "remembered"}});
    // A linked file answers 400 with a general sentence, while the linked folder further down
    // answers 500 and names the path.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "Refusing to clear an unsafe project cache path.");
    // relink, relinked and originals-decisions.json are gone, so a refused clear can be partly
    // done. analysis-cache stays because it belongs to the other kind.
    EXPECT_EQ(vltest::list_dir(project + "/data"),
              (std::vector<std::string>{"analysis-cache", "cache", "originals.json", "session.json"}));
    EXPECT_EQ(vltest::read_file(other + "/originals.json"), "elsewhere");
    EXPECT_EQ(service.driver.fn("runtime_snapshot").value["workingList"].size(), 1u);
  }
  {
    // data/relink is a link to a folder: refused before anything is deleted.
    std::string project = make_project("cache-link-folder");
    // The real folder has to go first, since symlink fails when the name is taken.
    vltest::run_process("rm", {"-r", project + "/data/relink"});
    ASSERT_EQ(::symlink((other + "/relink").c_str(), (project + "/data/relink").c_str()), 0);
    auto r = service.post("/v1/project-cache-clear", {{"outputDir", project}, {"kind", "remembered"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Refusing to clear linked cache " + project + "/data/relink.");
    // relinked is a real folder of the same kind, so its survival shows that the link was found
    // before the first deletion.
    EXPECT_TRUE(vltest::file_exists(project + "/data/relinked/y"));
    EXPECT_EQ(vltest::read_file(other + "/relink/z"), "zz");
  }
}

TEST(PanelRecentManifests, EntriesAreMarkedAndTheRegistryRewritten) {
  ProjectRoutesService service;
  std::string registry = vltest::panel_support_dir(service.driver.home()) + "/recent-jobs.json";
  auto empty = service.get("/v1/recent-manifests");
  EXPECT_EQ(empty.body, R"({"jobs":[],"version":1})");
  EXPECT_TRUE(vltest::file_exists(registry));

  std::string project = make_project("recent");
  // The entry claims to be missing although its manifest exists, so the route has to look at the
  // disk and correct both the flag and the reason.
  json job = {{"manifestPath", project + "/Shoot.vlmoments"}, {"outputFolder", project}, {"rampsFolder", project + "/Ramps"},
              {"jobLabel", ""}, {"projectName", ""}, {"appVersion", "0.3.206"}, {"updatedAt", "2026-01-01T00:00:00Z"},
              {"footageFolders", {"/Volumes/Card/DCIM"}}, {"clipCount", 3}, {"momentCount", 7}, {"missing", true},
              {"missingReason", "drive not connected / file moved"}};
  json gone = job;
  gone["manifestPath"] = project + "/Gone.vlmoments";
  // Two folders give the label DCIM +1: the last part of the first path, then the number of
  // further folders.
  gone["footageFolders"] = {"/Volumes/Other/DCIM", "/x"};
  vltest::write_file(registry, json({{"version", 1}, {"jobs", {job, gone}}}).dump());
  auto r = service.get("/v1/recent-manifests");
  ASSERT_EQ(r.status, 200) << r.body;
  auto jobs = r.json()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["missing"], false);
  EXPECT_FALSE(jobs[0].contains("missingReason"));
  EXPECT_EQ(jobs[0]["projectName"], "DCIM");  // a blank project name takes the entry's label
  EXPECT_EQ(jobs[1]["missing"], true);
  EXPECT_EQ(jobs[1]["missingReason"], "drive not connected / file moved");
  EXPECT_EQ(jobs[1]["jobLabel"], "DCIM +1");
  // The stored registry holds what was answered.
  auto stored = json::parse(vltest::read_file(registry));
  EXPECT_EQ(stored["jobs"][0]["missing"], false);
  EXPECT_FALSE(stored["jobs"][0].contains("missingReason"));

  // A registry with another version number is answered with an error and left byte for byte as it
  // was, unlike the rewrite above.
  vltest::write_file(registry, R"({"version":2,"jobs":[]})");
  auto unsupported = service.get("/v1/recent-manifests");
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(unsupported.body, R"({"error":"Recent manifests are unavailable."})");
  EXPECT_EQ(vltest::read_file(registry), R"({"version":2,"jobs":[]})");
}

}  // namespace
