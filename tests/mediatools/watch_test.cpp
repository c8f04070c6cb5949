// Watch folders: the bounded scans of the proxy search, the route folders, the items, and the
// pass's stability rule on real folders (passes run directly, without the 5-second wait).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "originals/watch.h"
#include "platform/platform.h"
#include "support/fixtures.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Makes the parent folders first, so a test can name a deep path in one call. The default content
// is one byte and not none, because a file of size 0 is not reported by a watch pass.
void write(const std::string& path, const std::string& bytes = "x") {
  vltest::make_dirs(fs::path(path).parent_path().string());
  vltest::write_file(path, bytes);
}

// Gives the file an exact modification time (seconds, nanoseconds).
void set_mtime(const std::string& path, time_t seconds, long nanos = 0) {
  // The first entry is the access time and the second the modification time; both get the same
  // value. The assertion below ends this helper on failure, not the test that called it.
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Copies the result in its own iteration order, so the comparisons below check the order of the
// paths as well as their number.
std::vector<std::string> found(const vl::MediaScan& scan) { return {scan.found.begin(), scan.found.end()}; }

// Keeps the order of the candidates and drops ramp, pace and output folder, for the tests that
// care only about which files came back.
std::vector<std::string> paths(const std::vector<vl::WatchCandidate>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.path);
  return out;
}

// One tree holds a file for each rule, and the two scans differ in depth alone, so a path missing
// from both lists was skipped by kind or by name and not for lack of depth.
TEST(MediaScan, OrderDepthAndWhatIsSkipped) {
  // The scanned root sits one level below the fresh folder, so that "elsewhere" lies outside the
  // tree and can be reached from it through the link alone.
  std::string base = vltest::fresh_dir("scan-order");
  std::string root = base + "/Tree";
  // The names a, a-b.mov and a.MP4 are there for the order: as plain text "a-b.mov" sorts before
  // "a/z.mov", because '-' comes before '/', but compared component by component "a" comes first.
  // The upper-case .MP4 must count as media, while the hidden names and the output folders must
  // not.
  for (const char* f : {"b.mov", "a.MP4", "a-b.mov", "a/z.mov", "a/deeper/y.mov", "a/deeper/deepest/x.mov",
                        ".hidden.mov", ".cache/in.mov", "Velloran Output/out.mov", "velloran output 2/out.mov",
                        "sound.wav", "notes.xml"}) {
    write(root + "/" + f);
  }
  write(base + "/elsewhere/linked.mov");
  // Links to a folder and to a file, then a pipe with a media name. None of the three may show up
  // in a scan of the root. Opening a pipe for reading blocks until a writer comes, so a scan that
  // opened it could hang here.
  ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (root + "/a/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/b.mov").c_str(), (root + "/c-link.mov").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.mov").c_str(), 0644), 0);

  vl::MediaScan shallow;
  // Depth 0 lists the starting folder's own files and enters no subfolder.
  vl::scan_folder_tree(shallow, root, 0);
  EXPECT_EQ(found(shallow), (std::vector<std::string>{root + "/a-b.mov", root + "/a.MP4", root + "/b.mov"}));
  EXPECT_FALSE(shallow.truncated);

  // Path order puts the folder a/ before a-b.mov; depth 2 reaches a/deeper/ but not deepest/.
  vl::MediaScan deep;
  vl::scan_folder_tree(deep, root, 2);
  EXPECT_EQ(found(deep), (std::vector<std::string>{root + "/a/deeper/y.mov", root + "/a/z.mov", root + "/a-b.mov",
                                                   root + "/a.MP4", root + "/b.mov"}));

  // A folder is listed once per scan; the starting folder may itself be a link.
  uint64_t entries = deep.entries;
  // The trailing slash must not make this a different folder: the entry count stays the same
  // because the tree was already listed by this scan object.
  vl::scan_folder_tree(deep, root + "/", 2);
  EXPECT_EQ(deep.entries, entries);
  // Needs a new scan object, since a scan remembers what it has listed. The result keeps the path
  // as given, through the link, and not the link's target.
  vl::MediaScan through_link;
  vl::scan_folder_tree(through_link, root + "/a/dir-link", 0);
  EXPECT_EQ(found(through_link), (std::vector<std::string>{root + "/a/dir-link/linked.mov"}));

  // A folder that does not exist and a starting path that is a file both add nothing, and neither
  // is counted as an entry.
  vl::MediaScan missing;
  vl::scan_folder_tree(missing, root + "/nothing", 2);
  vl::scan_folder_tree(missing, root + "/b.mov", 2);
  EXPECT_TRUE(missing.found.empty());
  EXPECT_EQ(missing.entries, 0u);
}

// Both limits end a scan early and set the truncated flag; what was found up to then is kept.
TEST(MediaScan, StopsAtTheEntryAndTimeLimits) {
  std::string root = vltest::fresh_dir("scan-limit");
  std::string big = root + "/Proxy";
  vltest::make_dirs(big);
  // Five more files than the limit of 20,000 entries. The zero-padded numbers, c00000 to c20004,
  // make name order and number order the same, which the check of the last name relies on.
  for (int i = 0; i < 20005; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/c%05d.mov", i);
    // O_EXCL makes a name that already exists fail, so the folder holds exactly the number of
    // entries the limits are checked against.
    int fd = ::open((big + name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  vl::MediaScan scan;
  vl::scan_folder_tree(scan, big, 0);
  EXPECT_TRUE(scan.truncated);
  // The 20,000th entry stops the scan before it is examined.
  EXPECT_EQ(scan.found.size(), 19999u);
  // Entries c00000 to c19998 are the first 19,999 in name order. A folder is not read in sorted
  // order by itself, so this exact last name shows that the entries are sorted before they are
  // counted.
  EXPECT_EQ(*scan.found.rbegin(), big + "/c19998.mov");
  // Later folders of a truncated scan are not listed.
  write(root + "/more.mov");
  // Uses the same scan object on purpose: its truncated state carries over, so more.mov stays out
  // although it lies directly in this folder.
  vl::scan_folder_tree(scan, root, 0);
  EXPECT_EQ(scan.found.size(), 19999u);

  // A time point four seconds in the past leaves the scan no time, so it is truncated before it
  // takes even more.mov.
  vl::MediaScan late(std::chrono::steady_clock::now() - std::chrono::seconds(4));
  vl::scan_folder_tree(late, root, 0);
  EXPECT_TRUE(late.truncated);
  EXPECT_TRUE(late.found.empty());
}

// The name test looks at the last component of the path as text, and the listing then applies it
// to real folder entries.
TEST(MediaScan, ProxyFolders) {
  struct Case {
    const char* path;
    bool proxy;
  };
  // The whole name must be "proxy" or "proxies" in either case, so "my proxy" and "proxys" fail. A
  // trailing slash is ignored, and "/shoot/proxy/.." is judged by its ".." without being resolved.
  for (const Case& c : std::vector<Case>{{"proxy", true},
                                         {"/shoot/A001/Proxy", true},
                                         {"/shoot/PROXIES/", true},
                                         {"proxies", true},
                                         {"/shoot/proxys", false},
                                         {"/shoot/my proxy", false},
                                         {"/", false},
                                         {"/shoot/proxy/..", false},
                                         {"", false}}) {
    EXPECT_EQ(vl::is_proxy_folder(c.path), c.proxy) << c.path;
  }

  std::string root = vltest::fresh_dir("proxy-folders");
  vltest::make_dirs(root + "/Proxy");
  vltest::make_dirs(root + "/proxies");
  vltest::make_dirs(root + "/Other");
  vltest::make_dirs(root + "/elsewhere");
  write(root + "/PROXY.mov");
  // This link differs from the folder "proxies" in case alone, so the layout needs a
  // case-sensitive file system; on another one the call fails because the name is taken. The link
  // and the file PROXY.mov must both be left out of the list.
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/PROXIES").c_str()), 0);
  EXPECT_EQ(vl::list_proxy_folders(root), (std::vector<std::string>{root + "/Proxy", root + "/proxies"}));
  EXPECT_TRUE(vl::list_proxy_folders(root + "/nothing").empty());
}

// The search takes the folder's own files, its proxy folders down to depth 2, the parent's own
// files and the parent's proxy folders. Ordinary subfolders such as Sub and sibling folders such
// as B002 are not entered.
TEST(MediaScan, FindMediaFilesNearAnOriginal) {
  std::string shoot = vltest::fresh_dir("find-media") + "/Shoot";
  // p2.mov lies two levels below Proxy (x/y) and is the deepest file still found; x/y/z is the
  // third level and is cut off.
  for (const char* f : {"A001/clip.R3D", "A001/beside.mov", "A001/Proxy/p1.mov", "A001/Proxy/x/y/p2.mov",
                        "A001/Proxy/x/y/z/too-deep.mov", "A001/Sub/not.mov", "Proxies/shared.mov",
                        "top.mp4", "B002/sibling.mov"}) {
    write(shoot + "/" + f);
  }
  vl::MediaScan scan;
  vl::find_media_files(shoot + "/A001", scan);
  EXPECT_EQ(found(scan), (std::vector<std::string>{shoot + "/A001/Proxy/p1.mov", shoot + "/A001/Proxy/x/y/p2.mov",
                                                   shoot + "/A001/beside.mov", shoot + "/A001/clip.R3D",
                                                   shoot + "/Proxies/shared.mov", shoot + "/top.mp4"}));
  vl::MediaScan gone;
  vl::find_media_files(shoot + "/Z999", gone);  // a missing folder still looks at its parent
  EXPECT_EQ(found(gone), (std::vector<std::string>{shoot + "/Proxies/shared.mov", shoot + "/top.mp4"}));
}

// The ramp is written even when there is none, as null, while pace and outputDir are left out when
// they are empty.
TEST(WatchItems, Json) {
  struct Case {
    vl::WatchCandidate item;
    const char* json;
  };
  // The last row has a byte that is not valid UTF-8. It comes out as the replacement character,
  // the three bytes EF BF BD.
  for (const Case& c : std::vector<Case>{
           {{"/w/a.mov", {}, {}, {}}, R"({"path":"/w/a.mov","ramp":null})"},
           {{"/w/Ease In/Ease In - Fast/a.mov", "easein", "fast", {}},
            R"({"path":"/w/Ease In/Ease In - Fast/a.mov","ramp":"easein","pace":"fast"})"},
           {{"/w/Middle/b.mov", "middle", {}, {}}, R"({"path":"/w/Middle/b.mov","ramp":"middle"})"},
           {{"/s/Proxy/p.mov", {}, {}, "/jobs/Shoot"}, R"({"path":"/s/Proxy/p.mov","ramp":null,"outputDir":"/jobs/Shoot"})"},
           {{"/w/bad\xff.mov", {}, {}, {}}, "{\"path\":\"/w/bad\xef\xbf\xbd.mov\",\"ramp\":null}"},
       }) {
    // By default dump() throws on invalid UTF-8, so the bad byte has to be replaced while the item
    // is built, before this call.
    EXPECT_EQ(vl::watch_item_json(c.item).dump(), c.json);
  }
}

// Listing with routing also makes the route folders. The test lays out two of the places itself
// and expects the rest to appear.
TEST(WatchItems, RouteFolders) {
  std::string watch = vltest::fresh_dir("route");
  write(watch + "/Ease In/Ease In - Fast/a.mov");
  write(watch + "/Middle/b.mov");
  write(watch + "/loose.mov");
  auto items = vl::list_watch_candidates({watch, true});
  // Four ramps with three paces each give twelve folders, named like "Ease In/Ease In - Slow".
  for (const char* ramp : {"Ease In", "Ease Out", "Ease In and Out", "Middle"}) {
    for (const char* pace : {"Slow", "Medium", "Fast"}) {
      EXPECT_TRUE(fs::is_directory(watch + "/" + ramp + "/" + ramp + " - " + pace)) << ramp << " - " << pace;
    }
  }
  // loose.mov is missing because with routing a file outside the ramp folders has no route. The
  // size is asserted because the next lines index into the list.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(vl::watch_item_json(items[0]).dump(),
            R"({"path":")" + watch + R"(/Ease In/Ease In - Fast/a.mov","ramp":"easein","pace":"fast"})");
  // The file lies directly in the ramp folder and not in one of its pace folders, so it has a ramp
  // but no pace.
  EXPECT_EQ(vl::watch_item_json(items[1]).dump(), R"({"path":")" + watch + R"(/Middle/b.mov","ramp":"middle"})");

  // Without routing only the folder's own files count.
  EXPECT_EQ(paths(vl::list_watch_candidates({watch, false})), (std::vector<std::string>{watch + "/loose.mov"}));

  // A watch folder that has gone is not made again.
  fs::remove_all(watch);
  EXPECT_TRUE(vl::list_watch_candidates({watch, true}).empty());
  EXPECT_FALSE(fs::exists(watch));
}

// A runtime state with a watch task's memory, its passes run one by one.
class WatchPass : public ::testing::Test {
 protected:
  // State and task live as long as the test: the task remembers what earlier passes saw, and
  // settling is judged by comparing one pass with the next.
  std::shared_ptr<vl::RuntimeState> state = vl::create_runtime_state(vl::platform::system_entropy());
  vl::WatchTask task;

  // Raising the generation is what marks a new start. Watching the same folder again leaves the
  // configuration equal, so without the new number a pass could not tell that it has to take a new
  // baseline.
  void watch(const std::string& folder, bool route = false) {
    state->watch_folder.set(vl::WatchConfig{folder, route});
    state->watch_generation.fetch_add(1);
  }
  void stop() {
    state->watch_folder.set(std::nullopt);
    state->watch_generation.fetch_add(1);
  }
  // Runs one pass and moves the task's memory on, so the number of calls in a test is part of what
  // it checks.
  std::vector<std::string> pass() { return paths(task.run_pass(*state)); }
};

// A file is reported when two passes in a row see the same version of it, and then not again until
// it changes.
TEST_F(WatchPass, FilesAreReportedOnceAfterTheySettle) {
  std::string folder = vltest::fresh_dir("watch-settle");
  write(folder + "/old.mov", "old");
  set_mtime(folder + "/old.mov", 1700000000);
  watch(folder);
  EXPECT_TRUE(pass().empty()) << "files present at the start are the baseline";

  write(folder + "/new.mov", "part");
  write(folder + "/empty.mov", "");
  write(folder + "/sub/nested.mov");  // subfolders are not watched without routing
  fs::create_directories(folder + "/folder.mov");
  EXPECT_TRUE(pass().empty()) << "first sight";
  // Traced for new.mov: the first pass sees 4 bytes, this write makes it 13, so the second pass
  // sees a new version and starts over, and the third sees 13 again and reports it. empty.mov is
  // just as steady but has size 0, and folder.mov is a folder, so neither is reported.
  write(folder + "/new.mov", "part and more");  // still being copied
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(pass(), (std::vector<std::string>{folder + "/new.mov"}));
  EXPECT_TRUE(pass().empty()) << "reported once";

  // A later change to one nanosecond is a new version, reported when it has settled again.
  set_mtime(folder + "/old.mov", 1700000000, 1);
  // old.mov was part of the baseline, yet it is reported now: the baseline holds a version of the
  // file and not just its path.
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(pass(), (std::vector<std::string>{folder + "/old.mov"}));

  // Watching again (even the same folder) makes what is there the new baseline.
  set_mtime(folder + "/new.mov", 1700000100);
  watch(folder);
  EXPECT_TRUE(pass().empty());
  // Two empty passes are needed here. A changed file is silent on its first pass anyway, so one
  // empty pass would not show that it became part of the baseline.
  EXPECT_TRUE(pass().empty());
  stop();
  write(folder + "/after-stop.mov");
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(pass().empty()) << "nothing is watched after a stop";
}

TEST_F(WatchPass, RoutedFilesCarryTheirRampAndPace) {
  std::string folder = vltest::fresh_dir("watch-route");
  watch(folder, true);
  // This pass takes the baseline of the still empty folder. The files have to be written after it,
  // or they would belong to the baseline and not be reported.
  EXPECT_TRUE(pass().empty());
  write(folder + "/Ease In/Ease In - Fast/a.mov");
  write(folder + "/Middle/b.mov");
  write(folder + "/loose.mov");
  EXPECT_TRUE(pass().empty());
  // Calls the task directly because pass() would drop the ramp and pace that are checked here.
  auto ready = task.run_pass(*state);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(vl::watch_item_json(ready[0]).dump(),
            R"({"path":")" + folder + R"(/Ease In/Ease In - Fast/a.mov","ramp":"easein","pace":"fast"})");
  EXPECT_EQ(vl::watch_item_json(ready[1]).dump(), R"({"path":")" + folder + R"(/Middle/b.mov","ramp":"middle"})");
}

// Proxy folders near the originals of loaded jobs are searched even when no folder is watched. The
// test goes through the three states in turn: nothing watched, the proxy folder itself watched,
// and stopped again.
TEST_F(WatchPass, ProxiesNearOriginalsThatWaitForThem) {
  std::string root = vltest::fresh_dir("watch-proxies");
  std::string shoot = root + "/Shoot";
  write(shoot + "/A001/clip.R3D");
  write(shoot + "/A001/other.BRAW");
  write(shoot + "/A001/Proxy/clip.mov", "proxy");
  write(shoot + "/A001/Proxy/side.MXF", "not a camera original");
  write(shoot + "/A001/Proxy/known.mov", "known");
  write(shoot + "/A001/Proxy/changed.mov", "changed");
  set_mtime(shoot + "/A001/Proxy/known.mov", 1700000000, 5);
  {
    // The block ends before the first pass, which releases the lock before run_pass works on the
    // same state.
    auto guard = state->originals_store.lock();
    auto& store = state->originals_store.value;
    vl::Original original;
    original.path = shoot + "/A001/clip.R3D";
    original.folder = shoot + "/A001";
    // Both jobs hold the same original, and B is added before A. The expected items name /jobs/A,
    // so the choice follows the path and not the order of adding.
    for (const char* job : {"/jobs/B", "/jobs/A"}) store.job_stores[job].originals[original.path] = original;
    // A seen file is a size and a modification time in nanoseconds. "known" has 5 bytes and the
    // time set above, so it matches and is left out.
    store.seen_files[shoot + "/A001/Proxy/known.mov"] = {5, 1700000000LL * 1000000000 + 5};
    // This record does not fit the 7 bytes of "changed", so the file counts as a new version and
    // is reported.
    store.seen_files[shoot + "/A001/Proxy/changed.mov"] = {1, 1};
  }
  // Nothing watched: the proxies are reported once settled, with the job that waits for them.
  // The earlier job in path order keeps a file both claim; RAW files and known files are left.
  EXPECT_TRUE(pass().empty());
  auto item = [&](const std::string& name) {
    return R"({"path":")" + shoot + "/A001/Proxy/" + name + R"(","ramp":null,"outputDir":"/jobs/A"})";
  };
  auto json_of = [](const std::vector<vl::WatchCandidate>& ready) {
    std::vector<std::string> json;
    for (const auto& one : ready) json.push_back(vl::watch_item_json(one).dump());
    return json;
  };
  EXPECT_EQ(json_of(task.run_pass(*state)),
            (std::vector<std::string>{item("changed.mov"), item("clip.mov"), item("side.MXF")}));
  EXPECT_TRUE(pass().empty());

  // The proxy folder becomes the watch folder: its files are the baseline, and a new proxy is
  // reported once, carrying the job's folder.
  watch(shoot + "/A001/Proxy");
  EXPECT_TRUE(pass().empty());
  write(shoot + "/A001/Proxy/late.mov", "late");
  EXPECT_TRUE(pass().empty());
  // late.mov is reached both as a file of the watch folder and as a proxy near an original, but it
  // must come out as one item.
  EXPECT_EQ(json_of(task.run_pass(*state)), (std::vector<std::string>{item("late.mov")}));
  EXPECT_TRUE(pass().empty());

  // The baseline covers only the watch folder: after a stop, the proxies come again once settled.
  stop();
  EXPECT_TRUE(pass().empty());
  // known.mov is still missing after the fresh start, because it is held back by the store's seen
  // files and not by the task's memory.
  EXPECT_EQ(pass(), (std::vector<std::string>{shoot + "/A001/Proxy/changed.mov", shoot + "/A001/Proxy/clip.mov",
                                              shoot + "/A001/Proxy/late.mov", shoot + "/A001/Proxy/side.MXF"}));
}

}  // namespace
