// The recent-jobs registry: reading and validating the file, its written form, labels and
// project names, the updates, and rewrites from many threads and processes at once.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/paths.h"
#include "sessions/recent_jobs.h"
#include "sessions/recent_jobs_updates.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json entry(const std::string& n) {
  return json{{"manifestPath", "/jobs/" + n + "/" + n + ".vlmoments"}, {"outputFolder", "/jobs/" + n},
              {"jobLabel", ""}, {"footageFolders", json::array()}, {"updatedAt", "2026-01-01T00:00:00+00:00"},
              {"clipCount", 1}, {"momentCount", 2}, {"appVersion", "1"}};
}

std::string registry_file(const std::string& label, const json& doc) {
  const std::string path = vltest::fresh_dir(label) + "/recent-jobs.json";
  vltest::write_file(path, doc.is_string() ? doc.get<std::string>() : doc.dump());
  return path;
}

TEST(RecentJobsRegistry, ReadingValidatesTheWholeFile) {
  const std::string missing = vltest::fresh_dir("recent-missing") + "/recent-jobs.json";
  auto empty = vl::read_recent_jobs(missing);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->jobs.empty());
  EXPECT_FALSE(vl::stat_exists(missing));

  const std::string invalid = "Recent jobs registry is not valid JSON.";
  json no_updated = entry("a");
  no_updated.erase("updatedAt");
  json bad_count = entry("a");
  bad_count["clipCount"] = -1;
  struct Case {
    json doc;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {json{{"version", 2}, {"jobs", json::array()}}, "Recent jobs registry has an unsupported schema version."},
           {json{{"version", 300}, {"jobs", json::array()}}, invalid},
           {json{{"version", -1}, {"jobs", json::array()}}, invalid},
           {json{{"version", 1.5}, {"jobs", json::array()}}, invalid},
           {json{{"version", 1}}, invalid},
           {json{{"version", 1}, {"jobs", json::array({no_updated})}}, invalid},
           {json{{"version", 1}, {"jobs", json::array({bad_count})}}, invalid},
           {json(R"({"version":1,"version":1,"jobs":[]})"), invalid},
           {json(R"({"version":1,"jobs":[]} x)"), invalid},
           {json(""), invalid},
       }) {
    auto read = vl::read_recent_jobs(registry_file("recent-invalid", c.doc));
    ASSERT_FALSE(read.ok()) << c.doc;
    EXPECT_EQ(read.error(), c.error) << c.doc;
  }
  const std::string folder = vltest::fresh_dir("recent-folder") + "/recent-jobs.json";
  fs::create_directories(folder);
  EXPECT_EQ(vl::read_recent_jobs(folder).error(), "Recent jobs registry could not be read.");
}

TEST(RecentJobsRegistry, ThirtyOneEntriesReadAsThirtyAndNullReasonIsDropped) {
  json jobs = json::array();
  for (int i = 0; i < 31; ++i) jobs.push_back(entry("j" + std::to_string(i)));
  jobs[0]["missingReason"] = nullptr;
  const std::string path = registry_file("recent-31", json{{"version", 1}, {"jobs", jobs}});
  auto read = vl::read_recent_jobs(path);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->jobs.size(), 30u);
  EXPECT_FALSE(read->jobs[0].missing_reason.has_value());
  EXPECT_EQ(read->jobs[0].ramps_folder, "");
  ASSERT_TRUE(vl::write_recent_jobs(path, *read).ok());
  const std::string text = vltest::read_file(path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("missingReason"), std::string::npos);
  EXPECT_EQ(json::parse(text)["jobs"].size(), 30u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RecentJobsRegistry, WrittenFormIsIndentedInFieldOrder) {
  vl::RecentJobsRegistry registry;
  vl::RecentJob job;
  job.manifest_path = "/m.vlmoments";
  job.footage_folders = {"/a", "/b"};
  job.missing = true;
  job.missing_reason = "gone";
  registry.jobs.push_back(job);
  const std::string path = vltest::fresh_dir("recent-form") + "/made/here/recent-jobs.json";
  ASSERT_TRUE(vl::write_recent_jobs(path, registry).ok());
  EXPECT_EQ(vltest::read_file(path),
            "{\n  \"version\": 1,\n  \"jobs\": [\n    {\n      \"manifestPath\": \"/m.vlmoments\",\n"
            "      \"outputFolder\": \"\",\n      \"rampsFolder\": \"\",\n      \"jobLabel\": \"\",\n"
            "      \"projectName\": \"\",\n      \"footageFolders\": [\n        \"/a\",\n        \"/b\"\n      ],\n"
            "      \"updatedAt\": \"\",\n      \"clipCount\": 0,\n      \"momentCount\": 0,\n"
            "      \"appVersion\": \"\",\n      \"missing\": true,\n      \"missingReason\": \"gone\"\n    }\n  ]\n}");
  EXPECT_EQ(vl::recent_jobs_text(vl::RecentJobsRegistry{}).value(), "{\n  \"version\": 1,\n  \"jobs\": []\n}");
}

TEST(RecentJobsLabels, LabelsTellEqualFoldersApart) {
  auto job = [](std::vector<std::string> footage, std::string output = "/out/Job") {
    vl::RecentJob j;
    j.footage_folders = std::move(footage);
    j.output_folder = std::move(output);
    return j;
  };
  struct Case {
    std::vector<vl::RecentJob> jobs;
    std::vector<std::string> labels;
  };
  for (const Case& c : std::vector<Case>{
           {{job({"/Volumes/A/Day1/CARD"}), job({"/Volumes/B/Day1/CARD"})}, {"A / Day1 / CARD", "B / Day1 / CARD"}},
           {{job({"/x/CARD"}), job({"/x/CARD"})}, {"x / CARD", "x / CARD"}},
           {{job({}, "/Users/me/Shoot/Output")}, {"Shoot"}},
           {{job({"/"})}, {"Recent job"}},
           {{job({}, "")}, {"Recent job"}},
           {{job({"/d/A001", "/d/A002", "/d/A003"})}, {"A001 +2"}},
           {{job({"/p/CARD"}), job({"/q/CARD"}), job({"/r/Other"})}, {"p / CARD", "q / CARD", "Other"}},
       }) {
    auto jobs = c.jobs;
    vl::label_recent_jobs(jobs);
    vl::fill_recent_project_names(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(jobs[i].job_label, c.labels[i]);
      EXPECT_EQ(jobs[i].project_name, c.labels[i]);  // a blank project name takes the label
    }
  }
  vl::RecentJob named;
  named.project_name = "  ";
  named.manifest_path = "/m/Beach day.vlmoments";
  std::vector<vl::RecentJob> list{named};
  vl::fill_recent_project_names(list);  // no label yet: the manifest's stem
  EXPECT_EQ(list[0].project_name, "Beach day");
}

// A job folder with a manifest of `moments` sources.
std::string job_with_manifest(const std::string& label, const json& moments, const json& extra = json::object()) {
  const std::string job = vl::canonical_or_given(vltest::fresh_dir(label)) + "/Job";
  json manifest = {{"format", "vlmoments"}, {"moments", moments}};
  manifest.update(extra);
  fs::create_directories(job + "/data");
  vltest::write_file(job + "/Job.vlmoments", manifest.dump());
  vltest::write_file(job + "/data/session.json", "{}");
  return job;
}

TEST(RecentJobsUpdates, EntriesFromPublishedManifests) {
  const std::string path = vltest::fresh_dir("recent-updates") + "/recent-jobs.json";
  json moments = json::array();
  for (int i = 0; i < 12; ++i) moments.push_back({{"source", "/f" + std::to_string(i % 5 < 3 ? 0 : 1) + "/s" + std::to_string(i % 5) + ".mov"}});
  moments.push_back({{"analysedPath", 5}, {"source", "/skipped/x.mov"}});
  moments.push_back({{"analysedPath", ""}, {"source", "/skipped/y.mov"}});
  const std::string job = job_with_manifest("recent-job", moments, {{"rampsFolder", "  "}});
  auto first = vl::recent_job_from_manifest(path, job, {});
  ASSERT_TRUE(first.ok()) << first.error();
  auto read = vl::read_recent_jobs(path);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->jobs.size(), 1u);
  EXPECT_EQ(read->jobs[0].moment_count, 14u);
  EXPECT_EQ(read->jobs[0].clip_count, 5u);
  EXPECT_EQ(read->jobs[0].footage_folders, (std::vector<std::string>{"/f0", "/f1"}));
  EXPECT_EQ(read->jobs[0].ramps_folder, job + "/Ramps");
  EXPECT_EQ(read->jobs[0].project_name, "Job");

  // Republished without folders: the earlier folders stay. Thirty others push the oldest out.
  for (int i = 0; i < 30; ++i) {
    const std::string other = job_with_manifest("recent-other", json::array({{{"source", "/o/x.mov"}}}));
    ASSERT_TRUE(vl::recent_job_from_manifest(path, other, {"/footage/" + std::to_string(i)}).ok());
  }
  ASSERT_TRUE(vl::recent_job_from_manifest(path, job, {}).ok());
  read = vl::read_recent_jobs(path);
  ASSERT_EQ(read->jobs.size(), 30u);
  EXPECT_EQ(read->jobs[0].output_folder, job);
  EXPECT_EQ(read->jobs[0].footage_folders, (std::vector<std::string>{"/f0", "/f1"}));
  EXPECT_EQ(read->jobs[29].footage_folders, (std::vector<std::string>{"/footage/1"}));

  // No manifest: the registry stays as it was.
  const std::string before = vltest::read_file(path);
  const std::string bare = vltest::fresh_dir("recent-bare");
  EXPECT_EQ(vl::recent_job_from_manifest(path, bare, {}).error(), "Published manifest could not be found for recent jobs.");
  EXPECT_EQ(vltest::read_file(path), before);
}

TEST(RecentJobsUpdates, MovedProjectKeepsItsPlaceOrIsAdded) {
  // The registry of this process lies under HOME: a fresh one for this test, put back after.
  struct HomeFor {
    std::optional<std::string> saved;
    explicit HomeFor(const std::string& home) {
      if (const char* old = std::getenv("HOME")) saved = old;
      ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeFor() { saved ? (void)::setenv("HOME", saved->c_str(), 1) : (void)::unsetenv("HOME"); }
  } home(vltest::fresh_dir("recent-move-home"));
  auto path = vl::recent_jobs_path();
  ASSERT_TRUE(path.ok());
  json jobs = json::array({entry("a"), entry("b"), entry("old"), entry("c")});
  jobs.push_back(entry("old"));
  jobs[4]["manifestPath"] = "/jobs/old/Other.vlmoments";
  fs::create_directories(fs::path(*path).parent_path());
  vltest::write_file(*path, json{{"version", 1}, {"jobs", jobs}}.dump());
  vl::App app;
  ASSERT_TRUE(vl::update_recent_job_after_move(app, "/jobs/old", "/new/old", "/new/old/old.vlmoments", "/new/old/Ramps").ok());
  auto read = vl::read_recent_jobs(*path);
  ASSERT_EQ(read->jobs.size(), 4u);  // the second entry of the old folder is gone
  EXPECT_EQ(read->jobs[2].output_folder, "/new/old");
  EXPECT_EQ(read->jobs[2].manifest_path, "/new/old/old.vlmoments");
  EXPECT_EQ(read->jobs[2].ramps_folder, "/new/old/Ramps");
  EXPECT_EQ(read->jobs[2].clip_count, 1u);

  // A project without an entry is added first, built from its new folder.
  const std::string moved = job_with_manifest("recent-moved", json::array({{{"source", "/m/x.mov"}}}));
  ASSERT_TRUE(vl::update_recent_job_after_move(app, "/nowhere", moved, moved + "/Job.vlmoments", moved + "/Ramps").ok());
  read = vl::read_recent_jobs(*path);
  ASSERT_EQ(read->jobs.size(), 5u);
  EXPECT_EQ(read->jobs[0].output_folder, moved);
}

// 8 threads rewriting the registry in a loop while 3 driver processes list it: every listing
// is a registry and the file is never torn or left with temporaries.
TEST(RecentJobsRegistry, ConcurrentRewritesNeverTearTheFile) {
  const std::string home = vltest::fresh_dir("recent-home");
  const std::string support = home + "/Library/Application Support/com.dorwen.velloran.standalone";
  const std::string path = support + "/recent-jobs.json";
  std::vector<std::string> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(job_with_manifest("recent-conc", json::array({{{"source", "/c/x.mov"}}})));

  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0}, failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        vl::Status done = (i % 3 == 0) ? vl::Status{} : vl::recent_job_from_manifest(path, jobs[t], {"/f" + std::to_string(t)});
        if (i % 3 == 0) {
          auto r = vl::rewrite_recent_jobs(path, [](vl::RecentJobsRegistry&) -> vl::Status { return {}; });
          if (!r) done = vl::err(r.error());
        }
        if (!done) ++failures;
        ++rewrites;
      }
    });
  }
  std::atomic<int> listings{0}, bad{0};
  std::vector<std::thread> listers;
  for (int d = 0; d < 3; ++d) {
    listers.emplace_back([&] {
      vltest::DriverOptions options;
      options.home = home;
      vltest::Driver driver(options);
      while (!stop) {
        auto reply = driver.cmd("recent_manifests");
        ++listings;
        if (!reply.ok || !reply.value.is_object() || !reply.value.contains("jobs")) {
          ++bad;
          ADD_FAILURE() << reply.error;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& l : listers) l.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(rewrites.load(), 8 * 150);
  auto final_read = vl::read_recent_jobs(path);
  ASSERT_TRUE(final_read.ok()) << final_read.error();
  EXPECT_EQ(final_read->jobs.size(), 8u);
  for (const auto& item : fs::directory_iterator(support)) {
    EXPECT_EQ(item.path().filename().string().find(".tmp"), std::string::npos) << item.path();
  }
}

}  // namespace
