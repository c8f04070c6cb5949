// The walk of a dropped shoot folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "mediatools/footage_walk.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// The tree of a card: one clip, its companion, trash, an earlier output, an earlier job, an
// audio file, a sidecar, a FIFO with a video name and a link cycle.
std::string card_tree() {
  std::string shoot = vltest::fresh_dir("walk") + "/Shoot";
  // Two output folders that differ only in case need a case-sensitive file system to exist side by
  // side; both have to be passed over.
  for (const char* d : {"A001", ".Trashes", "Velloran Output", "VELLORAN OUTPUT", "Old Job/data", "Project"}) {
    vltest::make_dirs(shoot + "/" + d);
  }
  // Only A001/clip1.MOV is footage here, which also shows that the extension may be in capitals.
  // The take.mov files are ordinary videos, left out because session.json or the .VLMOMENTS file
  // beside them marks the whole folder as a job.
  for (const char* f : {"A001/clip1.MOV", "A001/._clip1.MOV", ".Trashes/x.mov", "Velloran Output/clip1_0001.mov",
                        "VELLORAN OUTPUT/clip2.mov", "Old Job/data/session.json", "Old Job/take.mov",
                        "Project/Project.VLMOMENTS", "Project/take.mov", "A001/sound.WAV", "A001/clip1.XML"}) {
    vltest::write_file(shoot + "/" + f, "x");
  }
  // Opening a FIFO for reading can block until a writer appears, so the name alone must not be
  // enough to take it for a clip.
  EXPECT_EQ(::mkfifo((shoot + "/pipe.mov").c_str(), 0644), 0);
  // The link target is relative to A001, so loop leads back to Shoot and a walk that followed it
  // blindly would go round in circles.
  EXPECT_EQ(::symlink("..", (shoot + "/A001/loop").c_str()), 0);
  return shoot;
}

// Returns pairs of path and relative folder, sorted by path. Directory order is not defined, so
// the tests could not index the results without the sort.
std::vector<std::pair<std::string, std::string>> walk(const std::string& dropped, const std::string& prefix) {
  std::vector<vl::FootageFile> files;
  vl::Status done = vl::collect_footage_files(dropped, dropped, prefix, files);
  EXPECT_TRUE(done.ok()) << done.error();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : files) out.emplace_back(f.path, f.relative_dir);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FootageWalk, CardTreeThroughTheDriver) {
  std::string shoot = card_tree();
  vltest::Driver driver;
  auto start = std::chrono::steady_clock::now();
  auto answer = driver.fn("collect_footage_files", {{"dropped", shoot}, {"prefix", ""}});
  // The time limit is there for the link cycle and the FIFO, the two entries that could keep a
  // walk busy or blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, (json::array({{{"path", shoot + "/A001/clip1.MOV"}, {"relativeDir", "A001"}}})));

  // A dropped folder that cannot be read is an error with the path and the system's reason, not an
  // empty list.
  auto gone = driver.fn("collect_footage_files", {{"dropped", shoot + "/missing"}, {"prefix", ""}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "Cannot read " + shoot + "/missing: No such file or directory");
}

TEST(FootageWalk, PrefixesLinksAndDepth) {
  std::string root = vltest::fresh_dir("walk-links");
  std::string shoot = root + "/Shoot";
  vltest::make_dirs(shoot + "/Day 1/B-cam");
  vltest::make_dirs(root + "/Elsewhere");
  vltest::write_file(shoot + "/top.mp4", "x");
  vltest::write_file(shoot + "/Day 1/B-cam/b.mxf", "x");
  vltest::write_file(root + "/Elsewhere/far.mov", "x");
  ASSERT_EQ(::symlink((root + "/Elsewhere").c_str(), (shoot + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/Elsewhere").c_str(), (shoot + "/linked again").c_str()), 0);
  // A link to a file is listed under the link's own path. The file far.mov therefore turns up
  // twice, once as file-link.mov and once through a linked folder.
  ASSERT_EQ(::symlink((root + "/Elsewhere/far.mov").c_str(), (shoot + "/file-link.mov").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/nothing.mov").c_str(), (shoot + "/dangling.mov").c_str()), 0);
  ASSERT_EQ(::symlink(shoot.c_str(), (shoot + "/Day 1/back to shoot").c_str()), 0);

  auto with_prefix = walk(shoot, "Shoot");
  // Each folder is walked once, whichever link reaches it first.
  ASSERT_EQ(with_prefix.size(), 4u);
  EXPECT_EQ(with_prefix[0], std::make_pair(shoot + "/Day 1/B-cam/b.mxf", std::string("Shoot/Day 1/B-cam")));
  // With a prefix, a file at the top gets "Shoot/" with the slash kept, while deeper folders have
  // no slash at the end.
  EXPECT_EQ(with_prefix[1], std::make_pair(shoot + "/file-link.mov", std::string("Shoot/")));
  // Which link wins depends on directory order, but either path sorts between file-link.mov and
  // top.mp4, so the index holds.
  EXPECT_TRUE(with_prefix[2].first == shoot + "/linked again/far.mov" || with_prefix[2].first == shoot + "/linked/far.mov");
  EXPECT_EQ(with_prefix[3], std::make_pair(shoot + "/top.mp4", std::string("Shoot/")));

  // The dropped path may end in a slash; the number of files and their relative folders stay the
  // same.
  auto plain = walk(shoot + "/", "");
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].second, "Day 1/B-cam");
  EXPECT_EQ(plain[3].second, "") << "a file directly in the dropped folder";
}

// Root reads every folder, so the permission cases run the driver as an unprivileged user.
TEST(FootageWalk, UnreadableFoldersAsAnUnprivilegedUser) {
  // Changing user and group ids needs privileges, so a trial run with the harmless command "true"
  // decides whether the test can go on.
  if (vltest::run_process("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status != 0) {
    GTEST_SKIP() << "setpriv cannot switch to an unprivileged user here";
  }
  std::string base = vltest::fresh_dir("walk-perm");
  std::string shoot = base + "/Shoot";
  vltest::make_dirs(shoot + "/Locked");
  vltest::make_dirs(shoot + "/Open");
  vltest::write_file(shoot + "/Locked/hidden.mov", "x");
  vltest::write_file(shoot + "/Open/seen.mov", "x");
  std::string home = base + "/home";
  vltest::make_dirs(home);
  // The driver runs under id 65534 and gets this folder as its home, so it has to own it.
  ASSERT_EQ(vltest::run_process("chown", {"-R", "65534:65534", home}).status, 0);
  // Opens the whole fixture to everyone; the capital X adds the execute bit to folders but not to
  // plain files. It must come before the chmod of Locked, which it would otherwise undo.
  ASSERT_EQ(vltest::run_process("chmod", {"-R", "a+rX", base}).status, 0);
  ASSERT_EQ(::chmod((shoot + "/Locked").c_str(), 0700), 0);
  // Every folder above the fixture must be passable for the unprivileged user.
  if (vltest::run_process("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "ls", shoot}).status != 0) {
    GTEST_SKIP() << "the fixture folder is not reachable for an unprivileged user";
  }

  vltest::DriverOptions options;
  options.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  options.home = home;
  vltest::Driver driver(options);
  auto answer = driver.fn("collect_footage_files", {{"dropped", shoot}, {"prefix", ""}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // A locked subfolder is passed over without an error and the rest of the walk still counts. The
  // next call shows the other case, where the dropped folder itself is locked and the call fails.
  EXPECT_EQ(answer.value, (json::array({{{"path", shoot + "/Open/seen.mov"}, {"relativeDir", "Open"}}})));

  auto locked = driver.fn("collect_footage_files", {{"dropped", shoot + "/Locked"}, {"prefix", ""}});
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.error, "Cannot read " + shoot + "/Locked: Permission denied");
}

}  // namespace
