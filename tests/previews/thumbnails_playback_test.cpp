// get_thumbnail, authorize_playback, set_preview_playing and the web view's asset scope, through
// the test driver.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "previews/preview_fixtures.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs thumbnail grabs, playback authorisation and the asset scope check against loaded jobs, and
// judges them by the answers, the files left behind and the paths then allowed. The thumbnail test
// counts grabs in a copied bundle's log, going from refusals to one slot, then two requests at
// once, then a time past the end. The playback test authorises single files, then asks for a
// preview, which opens the proxies folder, and only then checks a table of paths. In both, counts
// and permissions build up, so the steps depend on their order.
TEST(Thumbnails, GrabbedOnceAndCachedPerQuarterSecond) {
  auto bundle = pvtest::make_bundle("pv-bundle-thumb");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-thumb");
  std::string source = pvtest::copy_clip(pvtest::clip_with_audio(), root + "/Footage", "A.mp4");
  std::string canonical = fs::canonical(source).string();

  // No job is loaded yet, so the source is in no working list. The next call lists it without an
  // output folder and so reaches the second refusal.
  auto no_job = driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", 1}});
  EXPECT_EQ(no_job.error, "Thumbnail source is not part of the current working list or this job's generated media.");
  ASSERT_TRUE(driver.fn("set_loaded_job", {{"outputDir", nullptr}, {"workingList", {source}}, {"generatedMedia", json::array()}}).ok);
  EXPECT_EQ(driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", 1}}).error,
            "Open or create a project before generating previews.");
  EXPECT_TRUE(bundle.runs().empty());

  auto job = pvtest::load_job(driver, "pv-thumb-job", {source});
  // A negative time is taken as 0, which shows both in the key's last part and in the "-ss" value
  // below.
  auto answer = driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", -3}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // The key shares the schema name, path and modification time with the previews, but ends in
  // "thumb" and the slot number instead of kind and quality.
  std::string stem = pvtest::sha1_hex("v5-display-oriented-gop6:" + canonical + ":" + std::to_string(pvtest::mtime_ms(source)) +
                                      ":thumb:0");
  EXPECT_EQ(answer.value, job.output + "/data/cache/thumbnails/" + stem + ".jpg");
  ASSERT_EQ(bundle.runs().size(), 1u);
  auto run = bundle.runs()[0];
  EXPECT_EQ(std::find(run.begin(), run.end(), "-ss")[1], "0.000");
  EXPECT_EQ(pvtest::stream_lines(answer.value.get<std::string>()), std::vector<std::string>{"mjpeg,video,320,240"});
  EXPECT_EQ(driver.fn("asset_scope_check", {{"path", answer.value}}).value["allowed"], true);

  // The same slot again starts nothing; 0.1 s falls in the same slot.
  auto again = driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", 0.1}});
  EXPECT_EQ(again.value, answer.value);
  EXPECT_EQ(bundle.runs().size(), 1u);

  // Two requests for one new slot at once: one grab, one file.
  bundle.set("hold", true);
  // With four slots a second, 2.1 s and 2.05 s give 8.4 and 8.2, both slot 8, so the two requests
  // share one key that differs from slot 0.
  auto first = std::async(std::launch::async, [&] { return driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", 2.1}}); });
  auto second = std::async(std::launch::async, [&] { return driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", 2.05}}); });
  bool grabbing = false;
  for (int i = 0; i < 600 && !grabbing; ++i) {
    // The second logged run is this slot's grab, after the one for slot 0. It shows that a grab
    // has begun, not that both requests have arrived; a late one finds the finished file, so the
    // counts below hold either way.
    grabbing = bundle.runs().size() == 2;
    if (!grabbing) ::usleep(50000);
  }
  ASSERT_TRUE(grabbing);
  bundle.set("hold", false);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(bundle.runs().size(), 2u);

  // A time past the end writes no frame: a grab failure and no file left.
  auto past = driver.cmd("get_thumbnail", {{"sourcePath", source}, {"atSeconds", 60}});
  EXPECT_EQ(past.error.rfind("Thumbnail grab failed", 0), 0u) << past.error;
  // The two files are slots 0 and 8; the failed grab added none.
  EXPECT_EQ(vltest::list_dir(job.output + "/data/cache/thumbnails").size(), 2u);
}

TEST(Playback, AuthorisesJobFilesOneByOne) {
  vltest::Driver driver;
  std::string root = vltest::fresh_dir("pv-playback");
  std::string source = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
  std::string sibling = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "B.mp4");
  std::string later = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "C.mp4");
  // A and C are listed and B is not, although it lies in the same folder, so access goes by file
  // and not by folder. Renders is given as generated media, which covers what lies below it.
  auto job = pvtest::load_job(driver, "pv-playback-job", {source, later}, {root + "/Renders"});
  std::string rendered = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Renders/A001", "trim.mp4");

  // Being in the working list is not enough: the web view may load the file only after
  // authorize_playback.
  EXPECT_EQ(driver.fn("asset_scope_check", {{"path", source}}).value["allowed"], false);
  // Asking twice must succeed both times, with null as the answer.
  for (int i = 0; i < 2; ++i) {
    auto answer = driver.cmd("authorize_playback", {{"sourcePath", source}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
  }
  // Files under the job's rendered media are accepted too.
  EXPECT_TRUE(driver.cmd("authorize_playback", {{"sourcePath", rendered}}).ok);
  EXPECT_EQ(driver.cmd("authorize_playback", {{"sourcePath", sibling}}).error,
            "Playback source is not part of the current working list or this job's generated media.");
  // C stays in the working list after its file is removed, so the error is about the missing file
  // and not about membership.
  fs::remove(later);
  EXPECT_EQ(driver.cmd("authorize_playback", {{"sourcePath", later}}).error, "Playback source no longer exists.");

  // The proxies folder is allowed whole once a preview has been asked for.
  ASSERT_TRUE(driver.cmd("get_proxy", {{"sourcePath", source}, {"kind", "source"}, {"quality", "proxy"}}).ok);
  vltest::write_file(job.output + "/data/session.json", "{}");
  vltest::write_file(root + "/secret.txt", "key");
  // A link inside the allowed folder that leads out of it: the path text begins correctly, but the
  // file it reaches lies elsewhere.
  fs::create_directory_symlink(root, job.proxies + "/link");
  // This folder's name begins with "proxies", so comparing paths as plain text without the
  // separator would let its files through.
  fs::create_directories(job.output + "/data/cache/proxies-old");
  vltest::write_file(job.output + "/data/cache/proxies-old/x.mp4", "old");
  // Written by the test and not by get_proxy, to show that the permission covers the folder and
  // not just the previews made.
  vltest::write_file(job.proxies + "/x.mp4", "new");
  struct Case {
    std::string path;
    bool allowed;
  };
  // Paths are judged by where they lead. "/../proxies/x.mp4" returns to the allowed folder and
  // passes, while "/../../session.json" climbs from data/cache/proxies to data and is refused
  // although the file exists there.
  const std::vector<Case> cases = {
      {source, true},
      {fs::canonical(rendered).string(), true},
      {job.proxies + "/x.mp4", true},
      {job.proxies + "/../proxies/x.mp4", true},
      {sibling, false},
      {job.proxies + "/../../session.json", false},
      {job.proxies + "/../../../../secret.txt", false},
      {job.proxies + "/link/secret.txt", false},
      {job.output + "/data/cache/proxies-old/x.mp4", false},
      {job.proxies, false},  // a folder is never served
      {job.proxies + "/missing.mp4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver.fn("asset_scope_check", {{"path", c.path}}).value["allowed"], c.allowed) << c.path;
  }
}

}  // namespace
