// A clip that changes on disk while its engine runs: the run fails with one sentence, its results
// are dropped, and the retry analyses the file as it now is, so no row mixes two files. The
// engine's decoder is wrapped so that it waits, at its first read of the clip, until the test has
// changed the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A 6 s clip of the shoot's picture size: the file the clip becomes.
std::string longer_clip() {
  return vltest::make_clip("changed-6s-640x360.mov",
                           {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=6", "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p"});
}

// A copy of the staged app whose analysis FFmpeg, at its first run on a path holding `marker`,
// marks "reached" and waits while "hold" exists.
struct HeldBundle {
  std::string macos;
  std::string exe;
};

HeldBundle held_bundle(const std::string& label, const std::string& marker) {
  HeldBundle bundle;
  bundle.macos = vltest::fresh_dir(label) + "/Velloran.app/Contents/MacOS";
  fs::create_directories(bundle.macos);
  bundle.exe = bundle.macos + "/velloran";
  const std::string stage = vltest::stage_dir();
  for (const char* name : {"velloran", "vl-render", "vl-probe"}) {
    std::error_code linked;
    fs::create_hard_link(stage + "/" + name, bundle.macos + "/" + name, linked);
    if (linked) fs::copy_file(stage + "/" + name, bundle.macos + "/" + name);
  }
  const std::string wrapper = bundle.macos + "/vl-analysis";
  vltest::write_file(wrapper, "#!/bin/sh\n"
                              "dir='" + bundle.macos + "'\n"
                              "case \"$*\" in *'" + marker + "'*)\n"
                              "  if [ -f \"$dir/hold\" ]; then\n"
                              "    touch \"$dir/reached\"\n"
                              "    while [ -f \"$dir/hold\" ]; do sleep 0.05; done\n"
                              "  fi;;\n"
                              "esac\n"
                              "exec '" + stage + "/vl-analysis' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  vltest::write_file(bundle.macos + "/hold", "");
  return bundle;
}

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!vltest::file_exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Writes the bytes into the file that is there, keeping its inode.
void overwrite_in_place(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(ChangedClip, AClipChangedDuringItsAnalysisFailsAndIsAnalysedAgain) {
  struct Change {
    const char* label;
    std::function<void(const std::string& clip, const std::string& replacement)> apply;
  };
  const std::vector<Change> changes = {
      {"renamed over",
       [](const std::string& clip, const std::string& replacement) {
         fs::copy_file(replacement, clip + ".new");
         fs::rename(clip + ".new", clip);
       }},
      {"overwritten in place",
       [](const std::string& clip, const std::string& replacement) {
         overwrite_in_place(clip, vltest::read_file(replacement));
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.label);
    const std::string root = vltest::fresh_dir("changed-clip");
    const std::string clip = root + "/Footage/take-changing.mov";
    fs::create_directories(root + "/Footage");
    fs::create_directories(root + "/Job");
    fs::copy_file(vltest::shoot_clip(), clip);
    const HeldBundle bundle = held_bundle("changed-clip-app", "take-changing.mov");

    vltest::DriverOptions options;
    options.exe = bundle.exe;
    options.env = {"VL_PORTABLE_PATHS=0"};
    vltest::Driver driver(options);
    vltest::ClockPump pump(driver);
    auto started = driver.cmd("start_batch", {{"paths", {clip}},
                                              {"settings", {{"outputMode", "xml"}, {"workers", 1},
                                                            {"outputDir", root + "/Job"}}}});
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_for_file(bundle.macos + "/reached", std::chrono::minutes(3)));
    change.apply(clip, longer_clip());
    fs::remove(bundle.macos + "/hold");
    ASSERT_TRUE(vltest::wait_events(driver, "batch-finished", 1));

    const auto completes = driver.events("job-complete");
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(completes[0]["success"], false);
    EXPECT_EQ(completes[1]["success"], true);
    EXPECT_EQ(completes[1]["retry"], true);
    // The moment the first run reported (the clip's one moment, with no label) is marked failed
    // on the page, with the sentence.
    bool told = false;
    for (const auto& e : driver.events("engine-event")) {
      if (e.value("error", "") != clip + " changed while it was analysed, so this run's results were dropped.") continue;
      told = true;
      EXPECT_EQ(e.value("moment", json("absent")), "") << e.dump();
    }
    EXPECT_TRUE(told);
    // One row for the clip, every field from the file it is now.
    const auto lines = vltest::split_lines(vltest::read_file(root + "/Job/data/report.csv"));
    ASSERT_EQ(lines.size(), 2u) << vltest::read_file(root + "/Job/data/report.csv");
    EXPECT_NE(lines[1].find(",6.000,"), std::string::npos) << lines[1];
  }
}

}  // namespace
