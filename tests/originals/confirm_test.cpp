// Confirming the originals dialog through the real driver: checks before any write, links and
// confirmed reviews, rewritten manifest and timelines pointing at the originals, and the order
// in which several jobs are written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/driver.h"
#include "support/fixtures.h"
#include "support/originals_fixtures.h"
#include "support/xml_checks.h"

namespace {

using nlohmann::json;

// Every row goes in as "probable", so a "confirmed" found in the store afterwards can only have
// been set by the command. Only `reviewed` and the paths decide what a test expects of a row.
json row(const std::string& analysed, const json& original, bool reviewed, const std::string& by = "stem") {
  return {{"analysedPath", analysed}, {"originalPath", original}, {"matchedBy", by}, {"confidence", "probable"},
          {"candidates", json::array()}, {"sidecarPresent", false}, {"reviewed", reviewed}, {"searchScope", "near"}};
}

// Hands back the answer unchecked, because the tests need the linked count from some calls and the
// exact error text from others.
vltest::DriverAnswer confirm(vltest::Driver& d, const std::string& job, const json& rows) {
  return d.cmd("confirm_originals", {{"outputDir", job}, {"rows", rows}, {"settings", vltest::quick_settings()}});
}

// Lists everything below the folder, each folder just before its own contents. Folders are listed
// too, so an empty result proves that not even an empty data folder was created.
std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : vltest::list_dir(folder)) {
    const std::string path = folder + "/" + name;
    out.push_back(path);
    // lstat looks at the link itself, so a link to a folder is listed but never entered. With stat
    // the walk could leave the job or run in a circle.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (auto& below : tree(path)) out.push_back(std::move(below));
    }
  }
  return out;
}

// Looks only at the top level of the job and takes the first match. An empty string means there is
// no manifest, so callers must check before reading.
std::string manifest_of(const std::string& job) {
  for (const auto& name : vltest::list_dir(job)) {
    // The suffix is 10 characters long and the name must be longer. "Job.vlmoments" has 13, so the
    // part from index 3 is compared; a file called just ".vlmoments" does not count, and the size
    // test also keeps substr within range.
    if (name.size() > 10 && name.substr(name.size() - 10) == ".vlmoments") return job + "/" + name;
  }
  return "";
}

struct Shoot {
  std::string root, raw, proxy, p001, p002, a001, a002;
};

// The values fill Shoot by position and all are strings, so a swapped pair would still compile.
// Keep this list in the order in which the fields are declared.
Shoot lay_out(const std::string& label) {
  auto red = vltest::make_red_shoot(label);
  return {red.root, red.raw, red.proxy, red.proxy + "/A001_proxy.mov", red.proxy + "/A002_proxy.mov",
          red.raw + "/A001.R3D", red.raw + "/A002.R3D"};
}

// The steps share one driver and one job folder, and each refusal must leave that folder empty for
// the next tree check to mean anything. Both proxies get a moment row first, so the refusals are
// not down to an empty result list.
TEST(ConfirmOriginals, ChecksComeBeforeAnyWrite) {
  Shoot s = lay_out("confirm-checks");
  vltest::Driver d;
  const std::string job = s.root + "/Job";
  vltest::make_dirs(job);
  ASSERT_TRUE(d.fn("runtime_set", {{"moment_results", {vltest::moment_row(s.p001, "RAW"), vltest::moment_row(s.p002, "RAW")}}}).ok);

  // A non-zero phase stands for a running batch. The row sent is a valid one, so the phase alone
  // causes the refusal.
  ASSERT_TRUE(d.fn("runtime_set", {{"batch_phase", 2}}).ok);
  EXPECT_EQ(confirm(d, job, json::array({row(s.p001, s.a001, true)})).error, "Let the current batch finish before linking originals.");
  // The phase must go back to 0 here, so that the answers below show their own reasons and not the
  // running batch.
  ASSERT_TRUE(d.fn("runtime_set", {{"batch_phase", 0}}).ok);
  // The row list is empty, yet the call fails: the folder is checked even when there is nothing to
  // link.
  EXPECT_EQ(confirm(d, s.root + "/Gone", json::array()).error, "Job folder no longer exists.");

  // Only unreviewed rows: nothing to link, nothing written.
  auto none = confirm(d, job, json::array({row(s.p001, s.a001, false), row(s.p002, s.a002, false)}));
  ASSERT_TRUE(none.ok) << none.error;
  // Zero linked rows is a success with the count 0, not an error.
  EXPECT_EQ(none.value, 0);
  EXPECT_EQ(tree(job), std::vector<std::string>{});

  // One offline original stops every row, the valid one too.
  auto offline = confirm(d, job, json::array({row(s.p001, s.a001, true), row(s.p002, s.root + "/Card/A002.R3D", true)}));
  // The message names the second row's original, so the check goes past the valid first row before
  // anything is linked.
  EXPECT_EQ(offline.error, "Original is offline: " + s.root + "/Card/A002.R3D");
  EXPECT_EQ(tree(job), std::vector<std::string>{});

  // A job in a cloud-synced folder is refused before anything is written.
  const std::string cloud = s.root + "/Dropbox/Job";
  vltest::make_dirs(cloud);
  // The folder is an ordinary one made by the test, so the refusal rests on its path. The row and
  // its original are the same as in the valid cases.
  EXPECT_EQ(confirm(d, cloud, json::array({row(s.p001, s.a001, true)})).error,
            "Copy this job to a local folder before linking originals.");
  EXPECT_EQ(tree(cloud), std::vector<std::string>{});
}

// Sends four kinds of row in one call and follows the result through the store, the manifest and
// the timelines. The earlier link must be replaced, not kept or merged.
TEST(ConfirmOriginals, LinksReviewedRowsAndRewritesManifestAndTimelines) {
  Shoot s = lay_out("confirm-links");
  vltest::Driver d;
  const std::string job = s.root + "/Job";
  vltest::make_dirs(job);
  ASSERT_TRUE(d.fn("runtime_set", {{"moment_results", {vltest::moment_row(s.p001, "RAW"), vltest::moment_row(s.p002, "RAW")}}}).ok);
  // An earlier link of the same proxy, to another original.
  json store = vltest::red_store({s.a002});
  // Original, match kind, date and confidence all differ from what the new row should leave
  // behind, so each comparison below can tell the old link from the new one.
  store["links"][s.p001] = {{"originalPath", s.a002}, {"matchedBy", "folder"}, {"confirmedAt", "2001-01-01T00:00:00Z"},
                            {"confidence", "probable"}};
  ASSERT_EQ(d.fn("originals.save_store", {{"outputDir", job}, {"store", store}}).value, json(nullptr));

  // A001 to its original, A002 keeps its proxy, one row of no job, one row not reviewed.
  json rows = {row(s.p001, s.a001, true), row(s.p002, s.p002, true, "manual"),
               row(s.root + "/Elsewhere/X_proxy.mov", s.root + "/Elsewhere/X.R3D", true),
               row(s.root + "/Elsewhere/Y_proxy.mov", s.root + "/Elsewhere/Y.R3D", false)};
  auto linked = confirm(d, job, rows);
  ASSERT_TRUE(linked.ok) << linked.error;
  // The count covers the three reviewed rows: A001, A002 and X. X is counted although no link is
  // stored for it, and its original, which the test never creates, does not stop the call. Y is
  // left out as unreviewed.
  EXPECT_EQ(linked.value, 3);

  auto review = d.cmd("originals_review", {{"outputDir", job}}).value;
  EXPECT_EQ(review["links"][s.p001]["originalPath"], s.a001);
  EXPECT_EQ(review["links"][s.p001]["matchedBy"], "stem");
  EXPECT_EQ(review["links"][s.p001]["confidence"], "confirmed");
  // The new time depends on when the test runs, so it is only compared with the old stamp.
  EXPECT_NE(review["links"][s.p001]["confirmedAt"], "2001-01-01T00:00:00Z");
  // Keeping the proxy is stored as a link from the file to itself, which sets it apart from a file
  // nobody has decided on.
  EXPECT_EQ(review["links"][s.p002]["originalPath"], s.p002);
  EXPECT_EQ(review["reviews"][s.p001]["confidence"], "confirmed");
  EXPECT_EQ(review["reviews"][s.p001]["reviewed"], true);
  EXPECT_TRUE(review["originals"].contains(s.a001));
  EXPECT_FALSE(review["originals"].contains(s.p002));  // keeping the proxy adds no original
  EXPECT_FALSE(review["links"].contains(s.root + "/Elsewhere/X_proxy.mov"));
  EXPECT_EQ(d.fn("originals.runtime_view").value["jobStores"], json({job}));

  // The manifest keeps the analysed file as the source and names both; the timelines the original.
  const std::string manifest_path = manifest_of(job);
  ASSERT_FALSE(manifest_path.empty());
  const json manifest = json::parse(vltest::read_file(manifest_path));
  ASSERT_EQ(manifest["moments"].size(), 2u);
  for (const auto& m : manifest["moments"]) {
    EXPECT_EQ(m["analysedPath"], m["source"]);
    // The moment from A001's proxy must name A001.R3D, while the other names its own proxy,
    // because that row was confirmed as itself.
    EXPECT_EQ(m["originalPath"], m["source"] == s.p001 ? s.a001 : s.p002);
  }
  // Without this flag the loop would also pass for a job that holds no timeline at all.
  bool names_original = false;
  for (const auto& path : tree(job)) {
    // The two endings need separate tests: the last four characters of ".fcpxml" are "pxml", so
    // the ".xml" test does not catch it. Other files leave the text empty and are skipped.
    const std::string text = path.size() > 4 && (path.substr(path.size() - 4) == ".xml" ||
                                                 (path.size() > 7 && path.substr(path.size() - 7) == ".fcpxml"))
                                 ? vltest::read_file(path)
                                 : std::string();
    if (text.empty()) continue;
    if (path.substr(path.size() - 7) == ".fcpxml") {
      vltest::expect_valid_fcpxml(text, path);
    } else {
      vltest::expect_sound_xmeml(text, path);
      // Including the closing tag ties the match to the end of a media path, so a clip name that
      // merely mentions A001 does not count.
      names_original = names_original || text.find("A001.R3D</pathurl>") != std::string::npos;
      EXPECT_EQ(text.find("A001_proxy.mov</pathurl>"), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(names_original);
}

// Jobs are written one after another, and a failure in a later one does not roll back those before
// it. The call reports an error, yet JobA must hold both its link and its rewritten manifest.
TEST(ConfirmOriginals, JobsBeforeAFailingJobStayWritten) {
  Shoot s = lay_out("confirm-two-jobs");
  vltest::Driver d;
  const std::string first = s.root + "/JobA", second = s.root + "/JobB", other = s.root + "/JobC";
  for (const auto& job : {first, second, other}) vltest::make_dirs(job);
  // The first job has a published manifest; the second's data folder is a link out of the job,
  // so its transaction fails; the third has no manifest and is not the dialog's job.
  vltest::write_moments_manifest(first, "A", {s.p001});
  vltest::write_moments_manifest(second, "B", {s.p001});
  const std::string outside = vltest::fresh_dir("confirm-outside");
  // The link leads to an empty folder outside the job. That folder is listed at the end to show
  // that nothing was written through the link.
  ASSERT_EQ(::symlink(outside.c_str(), (second + "/data").c_str()), 0);
  ASSERT_TRUE(d.fn("runtime_set", {{"batch_output_folders", {first, second, other}}}).ok);
  ASSERT_TRUE(d.fn("runtime_set", {{"moment_results", {vltest::moment_row(s.p001, "RAW")}}}).ok);

  // Only JobA is named in the call; JobB and JobC come in through the batch output folders set
  // above.
  auto failed = confirm(d, first, json::array({row(s.p001, s.a001, true)}));
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.error.empty());
  auto review = d.cmd("originals_review", {{"outputDir", first}}).value;
  EXPECT_EQ(review["links"][s.p001]["originalPath"], s.a001);
  // Any manifest in JobA's tree may satisfy this, since the walk also enters subfolders. The
  // quoted key is searched for as plain text.
  bool relinked = false;
  for (const auto& path : tree(first)) {
    if (path.size() > 10 && path.substr(path.size() - 10) == ".vlmoments") {
      relinked = relinked || vltest::read_file(path).find("\"originalPath\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(relinked);
  EXPECT_EQ(vltest::list_dir(outside), std::vector<std::string>{});
  // Being in the batch list is not enough to be written to: JobC has no manifest and gains no
  // files.
  EXPECT_EQ(tree(other), std::vector<std::string>{});
}

}  // namespace
