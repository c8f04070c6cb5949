// Dropped footage: path resolution, the walk and the order of the collected files, their
// classification and the diagnostics summary of each clip.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "mediatools/collect.h"
#include "core/paths.h"
#include "support/fixtures.h"

namespace {

// Expected paths are compared as plain strings, so a temporary folder reached through a link must
// be resolved first. The path has to exist, because the result is used without a check.
std::string canonical(const std::string& path) { return *vl::canonical_path(path); }

// Size, rate and length come back in the summary checks as 160, 90, 25000 and 1000, so they have
// to change together.
std::string small_clip() {
  return vltest::make_clip("collect-small-160x90.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1", "-c:v", "libx264",
                                             "-pix_fmt", "yuv420p"});
}

// A fatal assertion needs a void function, and it ends only this helper, not the test that called
// it.
void mkdirs(const std::string& path) { ASSERT_EQ(vltest::run_process("mkdir", {"-p", path}).status, 0); }

TEST(Collect, KeepsAbsoluteFilePathsAsGivenAndResolvesTheRest) {
  std::string root = canonical(vltest::fresh_dir("keep"));
  mkdirs(root + "/real");
  vltest::write_file(root + "/real/c.mov", "x");
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  std::string via_link = root + "/link/c.mov";
  std::string resolved = root + "/real/c.mov";
  // An absolute path to a file keeps its link. A ".." part, a "." part or a relative start makes
  // the resolved form win, as the next three lines show.
  EXPECT_EQ(vl::keep_given_path(via_link, resolved), via_link);
  EXPECT_EQ(vl::keep_given_path(root + "/link/../real/c.mov", resolved), resolved);
  EXPECT_EQ(vl::keep_given_path(root + "/./link/c.mov", resolved), resolved);
  EXPECT_EQ(vl::keep_given_path("link/c.mov", resolved), resolved);
  EXPECT_EQ(vl::keep_given_path(root + "/link", root + "/real"), root + "/real");  // a folder

  auto paths = vl::resolve_footage_paths({via_link, root + "/link"});
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::string>{via_link, root + "/real"}));
  // One missing path refuses the whole drop, even with a good file ahead of it.
  auto missing = vl::resolve_footage_paths({via_link, root + "/gone.mov"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Input footage no longer exists.");
}

TEST(Collect, WalksOrdersAndDropsRepeats) {
  std::string root = canonical(vltest::fresh_dir("walk"));
  mkdirs(root + "/Shoot/A");
  for (const char* f : {"/Shoot/A/clip1.mov", "/Shoot/clip2.mov", "/other.mov", "/Shoot/A/notes.txt"}) {
    vltest::write_file(root + f, "x");
  }
  // A FIFO named like a video, dropped directly or met in the walk, is never an entry.
  ASSERT_EQ(::mkfifo((root + "/pipe.mov").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root + "/Shoot/A/pipe2.mov").c_str(), 0600), 0);

  auto one = vl::collect_footage({root + "/Shoot"});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].path, root + "/Shoot/A/clip1.mov");
  // With a single dropped folder the directory is relative to that folder, whose own name does not
  // appear; a clip lying directly in it gets an empty one.
  EXPECT_EQ((*one)[0].relative_dir, "A");
  EXPECT_EQ((*one)[1].relative_dir, "");

  // With several drops the folder's own name leads the directory, so a clip directly in Shoot gets
  // "Shoot/". Here other.mov comes twice, once with a doubled separator, and clip1.mov comes alone
  // and through its folder.
  auto several = vl::collect_footage(
      {root + "/other.mov", root + "/Shoot", root + "/pipe.mov", root + "/Shoot/A/clip1.mov", root + "//other.mov"});
  ASSERT_TRUE(several) << several.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *several) got.emplace_back(e.path.substr(root.size()), e.relative_dir);
  // Component order puts "Shoot/A/…" before "Shoot/clip2.mov" (the separator is not a
  // character), and the file met twice is kept once, as the walk found it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"/Shoot/A/clip1.mov", "Shoot/A"}, {"/Shoot/clip2.mov", "Shoot/"}, {"/other.mov", ""}}));

  // Compared by character, "-" sorts before "/" and would put b-c.mov first; compared by
  // component, "b" comes before "b-c.mov".
  EXPECT_TRUE(vl::path_order_less("/a/b/c.mov", "/a/b-c.mov"));
  EXPECT_FALSE(vl::path_order_less("/a//b.mov", "/a/b.mov"));

  // Root can read a folder whatever its mode, so the refusal shows up only for another user.
  if (::geteuid() != 0) {
    mkdirs(root + "/locked");
    ::chmod((root + "/locked").c_str(), 0);
    auto refused = vl::collect_footage({root + "/locked"});
    ::chmod((root + "/locked").c_str(), 0755);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot read " + root + "/locked: Permission denied");
  }
}

TEST(Collect, ClassifiesRawEmptyUnreadableAndClips) {
  std::string root = canonical(vltest::fresh_dir("classify"));
  std::string clip = root + "/good.mov";
  ASSERT_EQ(vltest::run_process("cp", {small_clip(), clip}).status, 0);
  vltest::write_file(root + "/empty.mov", "");
  // Not empty, so it gets past the size check and must be turned down by the probe.
  vltest::write_file(root + "/damaged.mov", std::string(4096, 'z'));
  vltest::write_file(root + "/A001.R3D", "not really red");
  std::vector<vl::CollectedEntry> entries = {
      {root + "/A001.R3D", ""}, {root + "/damaged.mov", ""}, {root + "/empty.mov", ""}, {clip, "Day1"}};
  // The RAW file must be recognised before any probe: a probe program that does not exist
  // fails every probe, so only the RAW label survives unchanged.
  auto without_probe = vl::classify_footage({entries[0]}, root + "/no-probe");
  ASSERT_EQ(without_probe.skipped.size(), 1u);
  EXPECT_EQ(without_probe.skipped[0], (vl::SkippedFile{root + "/A001.R3D", root, "RED REDCODE RAW (.R3D)"}));

  auto out = vl::classify_footage(entries, vltest::stage_dir() + "/vl-probe");
  // The skipped files keep the order of the entries, which is why the damaged file is at 1 and the
  // empty one at 2.
  ASSERT_EQ(out.skipped.size(), 3u);
  EXPECT_EQ(out.skipped[1], (vl::SkippedFile{root + "/damaged.mov", root, "Unreadable video"}));
  EXPECT_EQ(out.skipped[2], (vl::SkippedFile{root + "/empty.mov", root, "Empty file"}));
  ASSERT_EQ(out.jobs.size(), 1u);
  const auto& job = out.jobs[0];
  EXPECT_EQ(job.source, clip);
  EXPECT_EQ(job.relative_dir, "Day1");
  EXPECT_EQ(job.media.width, 160u);
  struct stat st{};
  ASSERT_EQ(::stat(clip.c_str(), &st), 0);
  // The job carries the size the file has on disk, compared here with a separate stat.
  EXPECT_EQ(job.source_size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(job.sequence, 0u);
  EXPECT_FALSE(job.settings.has_value());

  auto summary = vl::media_summary(job);
  EXPECT_EQ(summary.width, 160u);
  EXPECT_EQ(summary.height, 90u);
  EXPECT_EQ(summary.fps_milli, 25000u);
  EXPECT_EQ(summary.duration_ms, 1000u);
}

// Probes run side by side, yet the jobs and the skipped list keep the entries' order exactly.
TEST(Collect, ManyEntriesKeepTheirOrder) {
  std::string root = canonical(vltest::fresh_dir("classify-order"));
  std::vector<vl::CollectedEntry> entries;
  std::vector<std::string> expected_jobs, expected_skipped;
  for (int i = 0; i < 24; ++i) {
    // Starting at 100 gives every name three digits, so name order and entry order agree from c100
    // to c123.
    std::string path = root + "/c" + std::to_string(100 + i);
    // Each group of four holds two good clips, a damaged one and a RAW one, so 24 entries give 12
    // jobs and 12 skipped files, with fast and slow answers mixed.
    switch (i % 4) {
      case 0:
      case 1:
        path += ".mov";
        ASSERT_EQ(vltest::run_process("cp", {small_clip(), path}).status, 0);
        expected_jobs.push_back(path);
        break;
      case 2:
        path += ".mov";
        vltest::write_file(path, std::string(512, 'z'));
        expected_skipped.push_back(path);
        break;
      default:
        path += ".R3D";
        vltest::write_file(path, "raw");
        expected_skipped.push_back(path);
    }
    entries.push_back({path, "D" + std::to_string(i)});
  }
  auto out = vl::classify_footage(entries, vltest::stage_dir() + "/vl-probe");
  std::vector<std::string> jobs, skipped;
  for (const auto& job : out.jobs) jobs.push_back(job.source);
  for (const auto& file : out.skipped) skipped.push_back(file.file);
  EXPECT_EQ(jobs, expected_jobs);
  EXPECT_EQ(skipped, expected_skipped);
  for (size_t i = 0; i < out.jobs.size(); ++i) {
    // Finds the entry behind a job, as only the first two of every four become jobs. Job 5 gives
    // (5 / 2) * 4 + 5 % 2 = 9, the second good clip of the third group.
    size_t entry = (i / 2) * 4 + i % 2;
    EXPECT_EQ(out.jobs[i].relative_dir, "D" + std::to_string(entry));
    EXPECT_EQ(out.jobs[i].media.width, 160u);
  }
}

TEST(Collect, MediaSummaryRoundsSaturatesAndCodesColours) {
  vl::ClipJob job;
  // A length that is not a number must become 0, since converting NaN to an integer is undefined.
  job.media.duration_seconds = std::nan("");
  job.media.fps = 29.9705;  // 29970.5 rounds away from zero
  // One tag of each kind: a known one in capitals gives 0, a missing one 255 and an unrecognised
  // one 5.
  job.media.colour = vl::ColourTags{"BT709", std::nullopt, "weird"};
  auto s = vl::media_summary(job);
  EXPECT_EQ(s.duration_ms, 0u);
  EXPECT_EQ(s.fps_milli, 29971u);
  EXPECT_EQ(s.primaries_code, 0);
  EXPECT_EQ(s.transfer_code, 255);
  EXPECT_EQ(s.matrix_code, 5);
  job.media.duration_seconds = -3;
  // A thousand times this rate is 1e15, beyond 32 bits, so the result stays at the largest value
  // and does not wrap.
  job.media.fps = 1e12;
  // With no colour record at all, the code is the same as for a single missing tag.
  job.media.colour.reset();
  s = vl::media_summary(job);
  EXPECT_EQ(s.duration_ms, 0u);
  EXPECT_EQ(s.fps_milli, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s.primaries_code, 255);
  job.media.duration_seconds = 1e300;
  EXPECT_EQ(vl::media_summary(job).duration_ms, std::numeric_limits<uint64_t>::max());

  // Letter case does not matter, and spellings of one standard share a code, such as bt2020 and
  // BT2020nc. 255 is kept for an absent tag, while bt601 shares 5 with names that are not
  // recognised.
  const std::vector<std::pair<std::optional<std::string>, uint8_t>> codes = {
      {std::nullopt, 255}, {"", 5},          {"bt709", 0},        {"BT2020nc", 1}, {"bt2020", 1},
      {"smpte2084", 2},    {"ARIB-STD-B67", 3}, {"unknown", 4}, {"Unspecified", 4}, {"bt601", 5}};
  for (const auto& [tag, code] : codes) EXPECT_EQ(vl::colour_code(tag), code) << tag.value_or("<none>");
}

}  // namespace
