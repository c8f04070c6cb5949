// The project dialog's cache sizes and clean-ups through the test driver, on real folders with
// links to a large folder whose content must survive every clear.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/originals_types.h"
#include "sessions/cache_entries.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder holding 1 MiB that caches link to: nothing of it may ever be counted or removed.
std::string big_folder() {
  std::string big = vltest::fresh_dir("cache-big") + "/Big";
  vltest::place_file(big + "/keep.bin", std::string(1 << 20, 'x'));
  return big;
}

void symlink_to(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_directory_symlink(target, link);
}

// A driver with its own HOME and TMPDIR, and the three application-wide locations filled:
// legacy cache 100 bytes, caches proxies 200, relink cache 300 (a private runtime folder inside).
struct CacheWorld {
  std::string tmp = vltest::fresh_dir("cache-tmp");
  std::string big = big_folder();
  vltest::Driver driver{vltest::DriverOptions{.env = {"TMPDIR=" + tmp}}};
  std::string legacy = tmp + "/velloran-cache";
  std::string proxies = driver.home() + "/Library/Caches/com.dorwen.velloran.standalone/proxies";
  std::string relink = driver.home() + "/Library/Application Support/Velloran/relink";
  std::string support = driver.home() + "/Library/Application Support/com.dorwen.velloran.standalone";
  CacheWorld() {
    vltest::place_file(legacy + "/a.bin", std::string(100, 'x'));
    symlink_to(big, legacy + "/linked");
    vltest::place_file(proxies + "/p.mov", std::string(200, 'x'));
    vltest::place_file(relink + "/cloud-runtime/abc/data/note-frames/f.jpg", std::string(300, 'x'));
  }
  // A job folder O with data/: analysis-cache 1000 (+ a link to the big folder), cache 500,
  // resolution-cache.json 10, relink 20, relinked 30, originals files 40 + 50, report 5.
  std::string make_job() {
    std::string out = vltest::fresh_dir("cache-job") + "/Job";
    vltest::place_file(out + "/data/analysis-cache/clip/a.bin", std::string(1000, 'x'));
    symlink_to(big, out + "/data/analysis-cache/big");
    vltest::place_file(out + "/data/cache/proxies/p.mov", std::string(500, 'x'));
    vltest::place_file(out + "/data/resolution-cache.json", std::string(10, 'x'));
    vltest::place_file(out + "/data/relink/r.json", std::string(20, 'x'));
    vltest::place_file(out + "/data/relinked/r.json", std::string(30, 'x'));
    vltest::place_file(out + "/data/originals-decisions.json", std::string(40, 'x'));
    vltest::place_file(out + "/data/originals.json", std::string(50, 'x'));
    vltest::place_file(out + "/data/report.csv", std::string(5, 'x'));
    EXPECT_TRUE(driver.fn("set_loaded_job", {{"outputDir", out}, {"workingList", json::array()},
                                             {"generatedMedia", json::array({out})}}).ok);
    return out;
  }
  nlohmann::ordered_json status() {
    auto answer = driver.cmd("project_cache_status");
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.ordered;
  }
  vltest::DriverAnswer clear(const std::string& kind) { return driver.cmd("clear_project_cache", {{"kind", kind}}); }
  bool big_intact() const { return fs::file_size(big + "/keep.bin") == (1u << 20); }
};

TEST(ProjectCaches, SizesCountFilesAndNeverFollowLinks) {
  CacheWorld w;
  // Without a job only the application-wide locations count; the key order is the reply's.
  EXPECT_EQ(w.status().dump(),
            R"({"projectDataBytes":0,"projectAnalysisBytes":0,"projectPreviewBytes":0,"legacyBytes":600})");
  std::string out = w.make_job();
  EXPECT_EQ(w.status().dump(),
            R"({"projectDataBytes":1655,"projectAnalysisBytes":1000,"projectPreviewBytes":500,"legacyBytes":600})");
  // A cache folder that is itself a link to the big folder counts 0.
  fs::remove_all(out + "/data/cache");
  symlink_to(w.big, out + "/data/cache");
  EXPECT_EQ(w.status()["projectPreviewBytes"], 0);
  EXPECT_TRUE(w.big_intact());
}

TEST(ProjectCaches, RefusalsComeInTheirOrder) {
  CacheWorld w;
  struct Case {
    std::string kind;
    std::string error;
  };
  ASSERT_TRUE(w.driver.fn("runtime_set", {{"batch_phase", 2}}).ok);
  for (const Case& c : {Case{"project", ""}, Case{"Project", ""}, Case{"", ""}}) {
    EXPECT_EQ(w.clear(c.kind).error, "Wait for the current operation to finish before clearing caches.") << c.kind;
  }
  ASSERT_TRUE(w.driver.fn("runtime_set", {{"batch_phase", 0}}).ok);
  for (const Case& c : {Case{"Project", "Unknown cache cleanup choice."}, Case{"analysis ", "Unknown cache cleanup choice."},
                        Case{"project", "Open or create a project before cleaning its cache."}}) {
    EXPECT_EQ(w.clear(c.kind).error, c.error) << c.kind;
  }
  EXPECT_EQ(w.driver.cmd("clear_project_cache", {{"kind", 3}}).error,
            "invalid args `kind` for command `clear_project_cache`: expected a string, found 3");
  // Nothing was touched by any refusal.
  EXPECT_EQ(w.status()["legacyBytes"], 600);
}

TEST(ProjectCaches, AnalysisWithoutAJobClearsOnlyTheLegacyFolder) {
  CacheWorld w;
  auto cleared = w.clear("analysis");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(cleared.value, json({{"clearedBytes", 100}}));
  EXPECT_FALSE(fs::exists(w.legacy));
  EXPECT_TRUE(w.big_intact());
  EXPECT_EQ(w.status()["legacyBytes"], 500);
  // Gone already: 0 and no failure.
  EXPECT_EQ(w.clear("analysis").value, json({{"clearedBytes", 0}}));
}

TEST(ProjectCaches, ProjectKindClearsTheJobCachesAndTheProxiesFolder) {
  CacheWorld w;
  std::string out = w.make_job();
  auto cleared = w.clear("project");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(cleared.value, json({{"clearedBytes", 1000 + 500 + 10 + 200}}));
  EXPECT_FALSE(fs::exists(out + "/data/analysis-cache"));
  EXPECT_FALSE(fs::exists(out + "/data/cache"));
  EXPECT_FALSE(fs::exists(out + "/data/resolution-cache.json"));
  EXPECT_FALSE(fs::exists(w.proxies));
  EXPECT_TRUE(fs::exists(out + "/data/originals.json"));
  EXPECT_TRUE(fs::exists(w.legacy));
  EXPECT_TRUE(w.big_intact());

  // A missing preview cache beside a present analysis cache: only the latter's bytes.
  vltest::place_file(out + "/data/analysis-cache/b.bin", std::string(70, 'x'));
  EXPECT_EQ(w.clear("project").value, json({{"clearedBytes", 70}}));

  // A linked cache folder is refused and its target survives; the step before it stays done.
  vltest::place_file(out + "/data/analysis-cache/c.bin", std::string(9, 'x'));
  symlink_to(w.big, out + "/data/cache");
  EXPECT_EQ(w.clear("project").error, "Refusing to clear linked cache " + out + "/data/cache.");
  EXPECT_FALSE(fs::exists(out + "/data/analysis-cache"));
  EXPECT_TRUE(fs::is_symlink(out + "/data/cache"));
  EXPECT_TRUE(w.big_intact());

  // A regular file where the folder belongs cannot be cleared this way.
  fs::remove(out + "/data/cache");
  vltest::place_file(out + "/data/cache", std::string(3, 'x'));
  EXPECT_EQ(w.clear("project").error, "Could not clear " + out + "/data/cache: Not a directory");
}

TEST(ProjectCaches, RememberedForgetsRelinkChoices) {
  CacheWorld w;
  vltest::place_file(w.support + "/originals-decisions.json", std::string(60, 'x'));
  ASSERT_TRUE(w.driver.fn("runtime_set", {{"job_path_list", json::array({"/footage/a", "/footage/b"})}}).ok);
  // Without a job: footage folders, the relink cache (private runtime folders included) and the
  // application-wide decisions.
  auto cleared = w.clear("remembered");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(cleared.value, json({{"clearedBytes", 300 + 60}}));
  EXPECT_FALSE(fs::exists(w.relink));
  EXPECT_FALSE(fs::exists(w.support + "/originals-decisions.json"));
  EXPECT_EQ(w.driver.fn("runtime_get", {{"fields", {"job_path_list"}}}).value["job_path_list"], json::array());

  std::string out = w.make_job();
  vltest::place_file(w.relink + "/x.json", std::string(7, 'x'));
  symlink_to(w.big, w.relink + "/linked-big");
  cleared = w.clear("remembered");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(cleared.value, json({{"clearedBytes", 20 + 30 + 10 + 40 + 50 + 7}}));
  for (const char* gone : {"relink", "relinked", "resolution-cache.json", "originals-decisions.json", "originals.json"}) {
    EXPECT_FALSE(fs::exists(out + "/data/" + gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(out + "/data/analysis-cache/clip/a.bin"));
  EXPECT_TRUE(w.big_intact());
}

// The relink cache folder itself a link: refused, and nothing it points at goes.
TEST(ProjectCaches, LinkedRelinkCacheIsRefused) {
  CacheWorld w;
  fs::remove_all(w.relink);
  symlink_to(w.big, w.relink);
  EXPECT_EQ(w.status()["legacyBytes"], 300);
  EXPECT_EQ(w.clear("remembered").error, "Refusing to clear linked cache " + w.relink + ".");
  EXPECT_TRUE(w.big_intact());
}

TEST(ProjectCaches, ForgettingAJobKeepsOtherJobsDecisions) {
  vl::OriginalsRuntime originals;
  originals.job_stores["/jobs/A"] = {};
  originals.job_stores["/jobs/B"] = {};
  originals.seen_files["/footage/x.mov"] = {};
  originals.answers_file = "/jobs/B/data/originals-decisions.json";
  originals.folder_answers["/footage"] = {};
  vl::forget_job_originals_state(originals, "/jobs/A/");
  EXPECT_EQ(originals.job_stores.count("/jobs/A"), 0u);
  EXPECT_EQ(originals.job_stores.count("/jobs/B"), 1u);
  EXPECT_TRUE(originals.seen_files.empty());
  EXPECT_EQ(originals.answers_file, "/jobs/B/data/originals-decisions.json");
  EXPECT_EQ(originals.folder_answers.size(), 1u);
  // The job whose decisions are loaded: they are dropped, to be read again from disk.
  vl::forget_job_originals_state(originals, "/jobs//B");
  EXPECT_FALSE(originals.answers_file.has_value());
  EXPECT_TRUE(originals.folder_answers.empty());
  EXPECT_TRUE(originals.job_stores.empty());
}

}  // namespace
