// "Check for proxies" through the real driver: only loaded jobs, only new files that stopped
// changing, never the job's analysed files, zero-byte files or folders answered "originals";
// notices per RAW class in class order; a scan at its budget makes every row ambiguous.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/originals_fixtures.h"

namespace {

using nlohmann::json;

// The wording does not change with the count: one file still gives "Found 1 proxies". The escape
// is the long dash, which has to match exactly.
std::string found_notice(int count, const std::string& raw_class) {
  return "Found " + std::to_string(count) + " proxies for the " + raw_class +
         " folder \u2014 analysing them for the originals.";
}

// A loaded job whose store holds the given originals.
std::string loaded_job(vltest::Driver& d, const std::string& root, const json& store) {
  // Registering the folder in `job_folders` is what makes the job count as loaded; without it the
  // check is refused. A null store skips the save, so no originals.json exists. The checks use
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  const std::string job = root + "/Job";
  vltest::make_dirs(job);
  EXPECT_TRUE(d.fn("runtime_set", {{"job_folders", {job}}}).ok);
  if (!store.is_null()) {
    EXPECT_EQ(d.fn("originals.save_store", {{"outputDir", job}, {"store", store}}).value, json(nullptr));
  }
  return job;
}

// For checks that should succeed; tests of refusals call the command directly to see the error.
json check(vltest::Driver& d, const std::string& job) {
  auto reply = d.cmd("check_original_proxies", {{"outputDir", job}});
  EXPECT_TRUE(reply.ok) << reply.error;
  return reply.value;
}

// Moves from a folder that does not exist, to one that exists but is not loaded, to a loaded job
// without originals. The last is a success with empty lists, not an error.
TEST(CheckOriginalProxies, RefusesUnknownJobsAndAnswersAtOnceWithNothingToSearch) {
  vltest::Driver d;
  // The root is resolved first because the tests compare full path strings with those in the
  // replies.
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("check-refusals"));
  EXPECT_EQ(d.cmd("check_original_proxies", {{"outputDir", root + "/missing"}}).error, "Job folder no longer exists.");
  EXPECT_EQ(d.cmd("check_original_proxies", {{"outputDir", root}}).error, "Job folder is not loaded.");

  const std::string job = loaded_job(d, root, nullptr);
  json reply = check(d, job);
  EXPECT_EQ(reply["paths"], json::array());
  EXPECT_EQ(reply["folders"], 0);
  EXPECT_EQ(reply["report"]["notices"], json::array());
  EXPECT_EQ(reply["report"]["needs"], json::array());
  // The check leaves no store file behind, although the job's store is now held in the runtime.
  EXPECT_FALSE(vltest::file_exists(job + "/data/originals.json"));
  EXPECT_EQ(d.fn("originals.runtime_view").value["jobStores"], json({job}));
}

// Each file laid out here has one reason to be reported or left out, so a single reply tests all
// the filters together. Two originals are stored and only A001 gets a settled new proxy.
TEST(CheckOriginalProxies, ReportsOnlyNewProxiesThatStoppedChanging) {
  vltest::Driver d;
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("check-settled"));
  const std::string raw = root + "/RAW", proxy = raw + "/Proxy";
  vltest::write_red_original(raw + "/A001.R3D");
  vltest::write_red_original(raw + "/A002.R3D");
  vltest::place_proxy(proxy + "/A001_proxy.mov");  // analysed already
  vltest::place_proxy(proxy + "/A001.mov");        // new and settled
  vltest::place_proxy(proxy + "/A002.mov");        // still being written
  vltest::write_file(proxy + "/empty.mov", "");
  vltest::place_proxy(root + "/Z999.mov");           // grades unmatched
  vltest::place_proxy(root + "/Proxies/A002.mov");  // in a folder of originals
  const std::string job = loaded_job(d, root, vltest::red_store({raw + "/A001.R3D", raw + "/A002.R3D"}));
  // The manifest is what marks A001_proxy.mov as already analysed, so it must be in place before
  // the check.
  vltest::write_moments_manifest(job, "Job", {proxy + "/A001_proxy.mov"});
  // The file in Proxies has the name of a stored original and would be a candidate; this answer
  // alone keeps it out.
  ASSERT_TRUE(d.cmd("answer_proxy_set", {{"outputDir", job}, {"folder", root + "/Proxies"}, {"decision", "originals"},
                                         {"originalsFolders", json::array()}})
                  .ok);

  std::atomic<bool> growing{true};
  // Appends 4096 bytes about every 100 ms, so the file keeps changing for as long as the check
  // runs.
  std::thread writer([&] {
    int fd = ::open((proxy + "/A002.mov").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string chunk(4096, 'x');
    while (growing.load()) {
      if (fd >= 0) (void)!::write(fd, chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd >= 0) ::close(fd);
  });
  // Until the join below nothing may leave the test early: destroying a thread that has not been
  // joined ends the whole program. The helper therefore only uses EXPECT.
  json first = check(d, job);
  growing.store(false);
  // After the join no more bytes can arrive, which the second check relies on to find the file
  // settled.
  writer.join();
  EXPECT_EQ(first["paths"], json({proxy + "/A001.mov"}));
  // Counts the folders that hold reported proxies, here just RAW/Proxy, and not every folder
  // searched.
  EXPECT_EQ(first["folders"], 1);
  EXPECT_EQ(first["report"]["notices"], json({found_notice(1, "RED")}));
  EXPECT_EQ(first["report"]["store"]["links"][proxy + "/A001.mov"]["originalPath"], raw + "/A001.R3D");
  EXPECT_EQ(first["report"]["needs"].size(), 1u);  // A002.R3D still waits
  // Remembered files are those the check has finished with. The empty and the growing file must
  // stay out, or a later check would pass over them once they are complete.
  json seen = d.fn("originals.runtime_view").value["seenFiles"];
  EXPECT_TRUE(seen.contains(root + "/Z999.mov"));          // graded unmatched: remembered
  EXPECT_TRUE(seen.contains(proxy + "/A001_proxy.mov"));   // a known source: remembered
  EXPECT_FALSE(seen.contains(proxy + "/empty.mov"));
  EXPECT_FALSE(seen.contains(proxy + "/A002.mov"));
  // An unmatched file is remembered in the runtime only; it adds no review row to the job's store.
  EXPECT_FALSE(first["report"]["store"]["reviews"].contains(root + "/Z999.mov"));

  // Once it has stopped growing, the next check reports it.
  json second = check(d, job);
  // The reply is searched instead of compared whole, since the point is that A002.mov appears and
  // the four files below still do not.
  std::vector<std::string> paths = second["paths"];
  EXPECT_NE(std::find(paths.begin(), paths.end(), proxy + "/A002.mov"), paths.end());
  for (const std::string& never : {proxy + "/A001_proxy.mov", proxy + "/empty.mov", root + "/Proxies/A002.mov",
                                  root + "/Z999.mov"}) {
    EXPECT_EQ(std::find(paths.begin(), paths.end(), never), paths.end()) << never;
  }
}

// Three RED proxies and one ARRI proxy give 4 paths in 2 folders. ARRI is announced first although
// RED has more files and comes first in the store, so neither count nor stored order decides.
TEST(CheckOriginalProxies, CountsNewProxiesPerClassInClassOrder) {
  vltest::Driver d;
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("check-classes"));
  std::vector<std::string> originals;
  for (const char* name : {"/RAW/A001.R3D", "/RAW/A002.R3D", "/RAW/A003.R3D"}) {
    vltest::write_red_original(root + name);
    originals.push_back(root + name);
  }
  vltest::make_dirs(root + "/ARRI");
  vltest::write_file(root + "/ARRI/C001.ari", "ARRI");
  originals.push_back(root + "/ARRI/C001.ari");
  for (const char* name : {"/RAW/Proxy/A001.mov", "/RAW/Proxy/A002.mov", "/RAW/Proxy/A003.mov", "/ARRI/Proxy/C001.mov"}) {
    vltest::place_proxy(root + name);
  }
  const std::string job = loaded_job(d, root, vltest::red_store(originals));
  json reply = check(d, job);
  EXPECT_EQ(reply["paths"].size(), 4u);
  EXPECT_EQ(reply["folders"], 2);
  EXPECT_EQ(reply["report"]["notices"], json({found_notice(1, "ARRI"), found_notice(3, "RED")}));
}

// By name A001.mov fits A001.R3D, but a scan that stops early cannot rule out another candidate.
// The row is therefore still reported, but as ambiguous and without a link.
TEST(CheckOriginalProxies, ScanAtItsBudgetMakesRowsAmbiguousWithOneNote) {
  vltest::Driver d;
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("check-budget"));
  vltest::write_red_original(root + "/RAW/A001.R3D");
  vltest::place_proxy(root + "/RAW/Proxy/A001.mov");
  char name[32];
  // The 20000 empty files serve only to use up the scan budget. Each is closed at once, so the
  // loop does not run out of file descriptors.
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(name, sizeof name, "/f%05d", i);
    int fd = ::open((root + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const std::string job = loaded_job(d, root, vltest::red_store({root + "/RAW/A001.R3D"}));
  // The second pass must give the same answer: the ambiguous file is reported again, and the
  // search note stays a single entry instead of being added once per check.
  for (int pass = 0; pass < 2; ++pass) {
    json reply = check(d, job);
    EXPECT_EQ(reply["paths"], json({root + "/RAW/Proxy/A001.mov"}));
    EXPECT_EQ(reply["report"]["store"]["reviews"][root + "/RAW/Proxy/A001.mov"]["confidence"], "ambiguous");
    EXPECT_FALSE(reply["report"]["store"]["links"].contains(root + "/RAW/Proxy/A001.mov"));
    // An ambiguous row brings no "Found" notice, even though its path is in the reply.
    EXPECT_EQ(reply["report"]["notices"], json::array());
    EXPECT_EQ(reply["report"]["store"]["searchNotes"], json({"Search limit reached \u2014 review suggested matches."}));
  }
}

}  // namespace
