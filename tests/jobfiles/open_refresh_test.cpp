// The identity refresh after a job is opened, through the test driver with a worker wrapper
// that counts starts: recorded hashes reused, vanished sources, the timing line, and the stop
// when another job is loaded.
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "jobfiles/identity_support.h"
#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"

namespace {

using nlohmann::json;

// Runs the identity refresh in a driver process and judges it by two traces: how many sample and
// full workers the log counted, and which lines were added to the timing file in the job's data
// folder. A test writes clips, loads the job folder, runs the refresh with sources and recorded
// rows, then checks both traces. Loading has to come first, because a refresh with no job loaded
// starts no worker. The members depend on their order, since the driver is built from the log and
// the temporary folder, and the timing path from the job folder.
struct Refresh {
  vltest::WorkerLog log;
  std::string tmp = vltest::fresh_dir("refresh-tmp");
  vltest::Driver driver{log.driver_options(tmp)};
  std::string job = vltest::fresh_dir("refresh-job");
  std::string timings = job + "/data/refresh-timings.log";

  std::string clip(const std::string& name, const std::string& bytes) {
    std::string path = job + "/" + name;
    vltest::write_file(path, bytes);
    return path;
  }
  // An empty optional is sent as null and leaves the driver with no job loaded. The assertion ends
  // only this helper, so the calling test runs on after a failure.
  void load(const std::optional<std::string>& folder) {
    auto answer = driver.fn("set_output_folder", {{"folder", folder ? json(*folder) : json(nullptr)}});
    ASSERT_TRUE(answer.ok) << answer.error;
  }
  void run(const std::vector<std::string>& sources, const json& rows = json::array()) {
    auto answer = driver.fn("refresh_identities_on_open", {{"job", job}, {"sources", sources}, {"rows", rows}});
    ASSERT_TRUE(answer.ok) << answer.error;
  }
  // A missing file gives an empty list, so callers cannot tell it from an empty file.
  std::vector<std::string> lines() const {
    return vltest::file_exists(timings) ? vltest::split_lines(vltest::read_file(timings)) : std::vector<std::string>{};
  }
};

void expect_line(const std::string& line, int clips, int full) {
  // The bytes C2 B7 are the middle dot in UTF-8. Date, time and duration may be any digits; the
  // clip and hash counts must match exactly.
  std::regex shape("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \xC2\xB7 \\[project opened\\] fingerprints and timecodes "
                   "ready for " + std::to_string(clips) + " clips, " + std::to_string(full) +
                   " full hashes made, in background \xC2\xB7 total \\d+ ms");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(IdentityRefresh, RecordedHashesOfUnchangedFilesStartNoWholeFileWorker) {
  Refresh r;
  ::mkdir((r.job + "/data").c_str(), 0755);
  std::vector<std::string> sources;
  json rows = json::array();
  for (int i = 0; i < 3; ++i) {
    std::string bytes = "clip number " + std::to_string(i);
    std::string path = r.clip("c" + std::to_string(i) + ".mov", bytes);
    // Fills the fingerprint cache before the refresh, at the cost of one sample worker per clip.
    // The count of 3 checked later therefore means the refresh added none.
    auto fp = r.driver.fn("fingerprint_cache_lookup", {{"path", path}});
    ASSERT_TRUE(fp.ok && fp.value.is_string());
    sources.push_back(path);
    // Size and hash are taken from the bytes just written, so the row agrees with the file on
    // disk.
    rows.push_back({{"file", path}, {"fingerprint", fp.value}, {"sizeBytes", bytes.size()},
                    {"fullFingerprintSha256", vl::sha256_hex(bytes)}});
  }
  // A fourth source that does not exist: the refresh must still succeed, and its line counts 3
  // clips.
  sources.push_back(r.job + "/vanished.mov");
  r.load(r.job);
  r.run(sources, rows);
  EXPECT_EQ(r.log.starts("full"), 0);
  EXPECT_EQ(r.log.starts("sample"), 3) << "each fingerprint came from the cache";
  auto lines = r.lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], 3, 0);
  // The adopted hash answers without a worker.
  auto full = r.driver.fn("full_source_hash", {{"path", sources[1]}});
  EXPECT_EQ(full.value, vl::sha256_hex("clip number 1"));
  EXPECT_EQ(r.log.starts("full"), 0);

  // Without recorded hashes each clip is hashed once; the second source's row names another
  // file, so the first row for each path is the one used.
  std::string fresh = r.clip("fresh.mov", "fresh clip");
  // The first row for the path has no hash and the second has a made-up one. Had the second been
  // used, no full worker would start and the count below would be 0.
  json other_rows = json::array({{{"file", fresh}}, {{"file", fresh}, {"fullFingerprintSha256", std::string(64, 'e')}}});
  r.run({fresh, fresh}, other_rows);
  EXPECT_EQ(r.log.starts("full", fresh), 1);
  lines = r.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The same path was given twice, so the line reports 2 clips and 2 hashes although only one full
  // worker ran.
  expect_line(lines[1], 2, 2);

  // An empty source list still adds a line, with both counts at zero.
  r.run({});
  lines = r.lines();
  ASSERT_EQ(lines.size(), 3u);
  expect_line(lines[2], 0, 0);
}

TEST(IdentityRefresh, StopsWhenAnotherJobIsLoaded) {
  Refresh r;
  ::mkdir((r.job + "/data").c_str(), 0755);
  std::string slow = r.clip("slow-first.mov", "first");  // the wrapper holds its workers until released
  std::string next = r.clip("next.mov", "next");
  // The hold file must exist before the request goes out, or the first worker could finish before
  // the other job is loaded.
  vltest::write_file(r.log.hold, "");
  r.load(r.job);
  // Sent without waiting for the answer, because the refresh cannot finish while its worker is
  // held and the test still has to load another job.
  r.driver.send_line(json{{"id", "refresh"}, {"fn", "refresh_identities_on_open"},
                          {"args", {{"job", r.job}, {"sources", {slow, next}}, {"rows", json::array()}}}}
                         .dump());
  // Both polling loops share this one limit of 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.log.starts("sample", slow) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r.log.starts("sample", slow), 1);
  // The job changes while the first clip's worker is still held. Only then is the hold removed, so
  // the refresh meets the change before it reaches the second clip.
  r.load(vltest::fresh_dir("other-job"));
  ASSERT_EQ(::unlink(r.log.hold.c_str()), 0);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    for (const auto& a : r.driver.answers()) answered = answered || a["id"] == "refresh";
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(r.log.starts("sample", next), 0);
  EXPECT_EQ(r.log.starts("full", next), 0);
  // A refresh that was stopped leaves no timing line, not even for the clip it had begun.
  EXPECT_TRUE(r.lines().empty());

  // With nothing loaded the refresh does nothing at all.
  r.load(std::nullopt);
  r.run({next});
  EXPECT_EQ(r.log.starts("sample", next), 0);
}

TEST(IdentityRefresh, JobWithoutDataFolderGetsNoLineButWarmCaches) {
  Refresh r;
  std::string clip = r.clip("clip.mov", "a clip");
  // The trailing slash must not make the loaded folder look like a different job, which would stop
  // the refresh before any worker started.
  r.load(r.job + "/");  // the same folder, written another way
  r.run({clip});
  EXPECT_EQ(r.log.starts("sample", clip), 1);
  EXPECT_EQ(r.log.starts("full", clip), 1);
  // The refresh must not create the data folder just to have a place for its line.
  EXPECT_FALSE(vltest::file_exists(r.job + "/data"));
  EXPECT_FALSE(vltest::file_exists(r.timings));
}

}  // namespace
