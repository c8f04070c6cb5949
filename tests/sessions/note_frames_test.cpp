// Note frame grabs through the test driver with real FFmpeg on small lavfi clips: names, the
// per-source folders, the stored frame, paths holding sequence patterns, shared jobs and the
// deadline of a stalled source.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobfiles/digest.h"
#include "previews/preview_fixtures.h"
#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The expected name of a source's frame folder: the first 16 hex digits of the SHA-256 of its
// canonical path. The tests work it out for themselves, so a change in the naming shows up here.
std::string hashed(const std::string& source) { return vl::sha256_hex(vl::canonical_or_given(source)).substr(0, 16); }

// Every file below the folder, as paths relative to it, sorted.
std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are left out, so an empty note-frames folder does not count as a leftover, but a
    // hidden .grab- file does.
    if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), folder).string());
  }
  // The directory iterator gives no fixed order, so the list is sorted before it is compared with
  // exact lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::string red_clip() {
  return vltest::make_clip("nf-red-640x360-1s.mp4", {"-f", "lavfi", "-i", "color=c=red:s=640x360:r=25:d=1", "-c:v",
                                                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// root is the fresh scratch folder and out the job folder below it, which is what the commands
// receive as outputDir.
struct FrameJob {
  std::string root;
  std::string out;
};

// Makes the job folder and registers it as the loaded job with these sources as its working list;
// a grab from a source outside that list is refused. It uses EXPECT because ASSERT cannot be used
// in a function that returns a value.
FrameJob load(vltest::Driver& driver, const std::string& label, const std::string& job_folder,
              const std::vector<std::string>& sources) {
  FrameJob job;
  job.root = vl::canonical_or_given(vltest::fresh_dir(label));
  job.out = job.root + "/" + job_folder;
  fs::create_directories(job.out);
  EXPECT_TRUE(driver.fn("set_loaded_job", {{"outputDir", job.out}, {"workingList", sources},
                                           {"generatedMedia", json::array({job.out})}}).ok);
  return job;
}

// Sends the grab as a command, with no deadline of its own; the stalled-source test calls the
// function directly to pass one.
vltest::DriverAnswer grab(vltest::Driver& driver, const std::string& out, const std::string& source, double at) {
  return driver.cmd("capture_note_frame", {{"outputDir", out}, {"sourcePath", source}, {"atSeconds", at}});
}

TEST(NoteFrames, NamedByMillisecondAndGrabbedOnce) {
  auto bundle = pvtest::make_bundle("nf-bundle");
  // The bundle records each tool run, which lets the test count runs and read their arguments.
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string cards = vl::canonical_or_given(vltest::fresh_dir("nf-cards"));
  std::string source = pvtest::copy_clip(red_clip(), cards + "/Card1", "C0012.MP4");
  std::string stranger = pvtest::copy_clip(red_clip(), cards + "/Card9", "C0099.MP4");
  FrameJob job = load(driver, "nf-job", "Job", {source});
  const std::string folder = job.out + "/data/note-frames/" + hashed(source);

  EXPECT_EQ(grab(driver, job.out, stranger, 0).error, "Source is not part of the current working list.");
  // The refusal comes before any tool is started.
  EXPECT_TRUE(bundle.runs().empty());

  auto first = grab(driver, job.out, source, -1);
  ASSERT_TRUE(first.ok) << first.error;
  // A time of -1 is brought up to 0, in the file name here and in the seek argument below.
  EXPECT_EQ(first.value, folder + "/C0012_0ms.jpg");
  ASSERT_EQ(bundle.runs().size(), 1u);
  auto run = bundle.runs()[0];
  // The checks below reach back three arguments from the end, so a shorter list must stop the test
  // here.
  ASSERT_GE(run.size(), 3u);
  EXPECT_EQ(std::find(run.begin(), run.end(), "-ss")[1], "0.000");
  EXPECT_EQ(std::vector<std::string>(run.end() - 3, run.end() - 1), (std::vector<std::string>{"-update", "1"}));
  // The tool writes to a .grab- name in the same folder, not to the name in the answer, so an
  // unfinished picture does not stand under the final name.
  EXPECT_EQ(run.back().rfind(folder + "/.grab-", 0), 0u) << run.back();
  // The 640x360 source comes out as 1280x720: the frame is enlarged to 1280 wide and keeps its
  // shape.
  EXPECT_EQ(pvtest::stream_lines(first.value.get<std::string>()), std::vector<std::string>{"mjpeg,video,1280,720"});

  // Asked again: the stored frame, no run.
  EXPECT_EQ(grab(driver, job.out, source, 0).value, first.value);
  // The request for 0 finds the frame stored for -1, since both come to 0 ms.
  EXPECT_EQ(bundle.runs().size(), 1u);

  // 2.5 ms rounds away from zero; a blank output folder is the loaded job's.
  auto half = grab(driver, " ", source, 0.0025);
  ASSERT_TRUE(half.ok) << half.error;
  EXPECT_EQ(half.value, folder + "/C0012_3ms.jpg");
  ASSERT_EQ(bundle.runs().size(), 2u);
  auto second = bundle.runs()[1];
  // The seek uses the rounded time, 0.003 rather than 0.0025, so the picture matches the
  // millisecond in its name. Rounding half to even would have given 2 ms.
  EXPECT_EQ(std::find(second.begin(), second.end(), "-ss")[1], "0.003");
  // Exactly the two frames remain; a leftover .grab- file would show up in this list.
  EXPECT_EQ(files_below(job.out + "/data/note-frames"),
            (std::vector<std::string>{hashed(source) + "/C0012_0ms.jpg", hashed(source) + "/C0012_3ms.jpg"}));
}

// Both files are called C0012.MP4 and are grabbed at 0.5 s, so the frame names are equal too. Only
// the folder made from each source's path keeps the second grab from being answered with the first
// one's picture.
TEST(NoteFrames, SameNameInTwoFoldersGivesTwoFrames) {
  vltest::Driver driver;
  std::string cards = vl::canonical_or_given(vltest::fresh_dir("nf-two-cards"));
  std::string red = pvtest::copy_clip(red_clip(), cards + "/Card1", "C0012.MP4");
  std::string pattern = pvtest::copy_clip(pvtest::clip_without_audio(), cards + "/Card2", "C0012.MP4");
  FrameJob job = load(driver, "nf-two-job", "Job", {red, pattern});
  auto one = grab(driver, job.out, red, 0.5);
  auto two = grab(driver, job.out, pattern, 0.5);
  ASSERT_TRUE(one.ok) << one.error;
  ASSERT_TRUE(two.ok) << two.error;
  EXPECT_NE(one.value, two.value);
  EXPECT_EQ(fs::path(one.value.get<std::string>()).filename(), "C0012_500ms.jpg");
  EXPECT_EQ(fs::path(two.value.get<std::string>()).filename(), "C0012_500ms.jpg");
  // Different paths alone would not prove that each picture came from its own source, so the two
  // clips look different and the contents are compared.
  EXPECT_NE(vltest::read_file(one.value), vltest::read_file(two.value));
}

// Sequence patterns in the source's stem and in the job folder are plain text to the grab: one
// file, at exactly the answered path, and nothing written anywhere else.
TEST(NoteFrames, PatternCharactersStayLiteral) {
  vltest::Driver driver;
  std::string scratch = vl::canonical_or_given(vltest::fresh_dir("nf-pattern"));
  std::string source = pvtest::copy_clip(pvtest::clip_without_audio(), scratch + "/Footage", "clip%d.mp4");
  // Built by hand rather than with load, which would make a separate fresh folder. With footage
  // and job under one scratch folder, a single listing shows a stray file anywhere.
  FrameJob job{scratch, scratch + "/Day%d/Job"};
  fs::create_directories(job.out);
  ASSERT_TRUE(driver.fn("set_loaded_job", {{"outputDir", job.out}, {"workingList", {source}},
                                           {"generatedMedia", json::array({job.out})}}).ok);
  auto frame = grab(driver, job.out, source, 1);
  ASSERT_TRUE(frame.ok) << frame.error;
  // FFmpeg's image output can read %d as a place for a frame number. Had that happened, the file
  // or its folder would carry a digit and the listing below would differ.
  const std::string relative = "Day%d/Job/data/note-frames/" + hashed(source) + "/clip%d_1000ms.jpg";
  EXPECT_EQ(frame.value, scratch + "/" + relative);
  EXPECT_EQ(files_below(scratch), (std::vector<std::string>{relative, "Footage/clip%d.mp4"}));
  EXPECT_EQ(pvtest::stream_lines(frame.value.get<std::string>()), std::vector<std::string>{"mjpeg,video,1280,960"});
}

TEST(NoteFrames, StalledSourceEndsAtTheDeadlineAndLeavesNoFile) {
  vltest::Driver driver;
  std::string scratch = vl::canonical_or_given(vltest::fresh_dir("nf-fifo"));
  std::string fifo = scratch + "/Footage/stalled.mov";
  fs::create_directories(scratch + "/Footage");
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does,
  // so the tool would wait without end if no deadline stopped it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FrameJob job = load(driver, "nf-fifo-job", "Job", {fifo});
  // The deadline of 1000 ms keeps the test short.
  auto answer = driver.fn("capture_note_frame",
                          {{"outputDir", job.out}, {"sourcePath", fifo}, {"atSeconds", 1}, {"deadlineMs", 1000}});
  EXPECT_EQ(answer.error, "Frame grab failed: Media tool deadline exceeded.");
  EXPECT_EQ(files_below(job.out), std::vector<std::string>{});
}

TEST(NoteFrames, FailedGrabLeavesNoFile) {
  vltest::Driver driver;
  std::string scratch = vl::canonical_or_given(vltest::fresh_dir("nf-broken"));
  std::string broken = scratch + "/Footage/broken.mp4";
  fs::create_directories(scratch + "/Footage");
  // 4096 letters are no media file, so the tool fails by itself instead of running into a
  // deadline.
  vltest::write_file(broken, std::string(4096, 'z'));
  FrameJob job = load(driver, "nf-broken-job", "Job", {broken});
  auto answer = grab(driver, job.out, broken, 0);
  EXPECT_EQ(answer.error.rfind("Frame grab failed: ", 0), 0u) << answer.error;
  // Together with the prefix check above, this requires a reason after the colon, without tying
  // the test to FFmpeg's wording.
  EXPECT_NE(answer.error, "Frame grab failed: ");
  EXPECT_EQ(files_below(job.out), std::vector<std::string>{});
}

// A shared job (portable paths on) keeps its frames in this user's private runtime folder.
TEST(NoteFrames, SharedJobsGrabIntoThePrivateRuntimeFolder) {
  vltest::Driver driver;
  std::string scratch = vl::canonical_or_given(vltest::fresh_dir("nf-shared"));
  std::string source = pvtest::copy_clip(red_clip(), scratch + "/Footage", "A.mp4");
  std::string out = scratch + "/Dropbox/Team/Job";
  fs::create_directories(out);
  ASSERT_TRUE(driver.fn("set_loaded_job", {{"outputDir", out}, {"workingList", {source}},
                                           {"generatedMedia", json::array({out})}}).ok);
  // Without a registered identity no private folder can be made.
  EXPECT_EQ(grab(driver, out, source, 0).error,
            "This shared/cloud job has no complete fingerprint identity, so Velloran will not create private render "
            "artifacts for it.");
  // The registered identity names the private folder: job-identity-1 appears in the path expected
  // below. The same grab was refused a moment earlier because no identity was known.
  ASSERT_TRUE(driver.fn("register_relink_state", {{"job", out}, {"identity", "job-identity-1"}, {"root", out}, {"shared", true}}).ok);
  auto frame = grab(driver, out, source, 0);
  ASSERT_TRUE(frame.ok) << frame.error;
  EXPECT_EQ(frame.value, driver.home() + "/Library/Application Support/Velloran/relink/cloud-runtime/job-identity-1/data/"
                                         "note-frames/" + hashed(source) + "/A_0ms.jpg");
  EXPECT_TRUE(vltest::file_exists(frame.value));
  // Nothing may be left in the shared folder itself, not even a temporary file.
  EXPECT_EQ(files_below(out), std::vector<std::string>{});
}

}  // namespace
