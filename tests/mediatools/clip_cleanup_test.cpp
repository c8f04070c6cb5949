// Removing a skipped clip's unfinished outputs: only this clip's partial and staged files
// inside the job folder; links and folders with content stay.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mediatools/clip_cleanup.h"
#include "core/paths.h"
#include "support/fixtures.h"

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is missing, and a link is
// checked as itself and not as what it points to.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Paths are relative to root and missing parent folders are made on the way. The ASSERT needs a
// void function, and on failure it leaves only this helper, not the calling test.
void make(const std::string& root, const std::vector<std::string>& files) {
  for (const auto& file : files) {
    std::string path = root + "/" + file;
    ASSERT_EQ(vltest::run_process("mkdir", {"-p", *vl::parent_path(path)}).status, 0);
    vltest::write_file(path, "x");
  }
}

TEST(ClipCleanup, MirroredFoldersAndStems) {
  // The bytes \xE2\x80\x94 are an em dash in UTF-8. Only the last folder gets the suffix: "Day
  // 1/Card A" keeps "Day 1" as it is. An empty folder stays empty, with no dash added.
  EXPECT_EQ(vl::mirrored_output_folder("Day 1/Card A", "trims"), "Day 1/Card A \xE2\x80\x94 trims");
  EXPECT_EQ(vl::mirrored_output_folder("Day 1", "ramps"), "Day 1 \xE2\x80\x94 ramps");
  EXPECT_EQ(vl::mirrored_output_folder("", "trims"), "");
  EXPECT_EQ(vl::clip_stem("/a/A001.mov"), "A001");
  // A leading dot does not start an extension, so ".hidden" is its own stem, and only the last
  // extension is cut off. A name that is not valid UTF-8, or a path without a file name, gives no
  // stem.
  EXPECT_EQ(vl::clip_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(vl::clip_stem("/a/clip.tar.mov"), "clip.tar");
  EXPECT_EQ(vl::clip_stem("/a/\xff.mov"), std::nullopt);
  EXPECT_EQ(vl::clip_stem("/"), std::nullopt);
}

TEST(ClipCleanup, DayOneExampleAndNeighbours) {
  std::string r = *vl::canonical_path(vltest::fresh_dir("cleanup-day1"));
  const std::string trims = "footage/trims/Day 1 \xE2\x80\x94 trims/";
  const std::string staging = "footage/ramps/Day 1 \xE2\x80\x94 ramps/.staging/";
  // Each name differs from a removable one in one respect: A001_trim1.mov is finished,
  // .B002_trim1.part.mov belongs to another clip, and .A001_trimmed.mov has the stem but neither
  // .part. nor .tmp. in its name.
  make(r, {"data/report-w4.csv", "data/report-w5.csv", trims + ".A001_trim1.part.mov", trims + "A001_trim1.mov",
           trims + ".A001_trim2.tmp.mov", trims + ".B002_trim1.part.mov", trims + "sub/.A001_trim3.part.x",
           staging + "A001_trim_ramp.mov", staging + "B002_trim1.mov", staging + ".staging/A001_trim9.mov",
           trims + ".A001_trimmed.mov"});
  // A link named like a partial file, and a linked folder holding one, both stay.
  std::string outside = vltest::fresh_dir("cleanup-day1-outside");
  make(outside, {".A001_trim5.part.mov"});
  ASSERT_EQ(::symlink((outside + "/.A001_trim5.part.mov").c_str(), (r + "/" + trims + ".A001_trim4.part.mov").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (r + "/" + trims + "linked").c_str()), 0);

  vl::ClipJob job;
  job.source = "/footage/Day 1/A001.mov";
  // Leads to the "Day 1 — trims" and "Day 1 — ramps" folders filled above.
  job.relative_dir = "Day 1";
  vl::discard_clip_outputs(r, job, std::string("report-w4.csv"));

  EXPECT_FALSE(exists(r + "/data/report-w4.csv"));
  EXPECT_TRUE(exists(r + "/data/report-w5.csv"));
  for (const std::string& gone : {trims + ".A001_trim1.part.mov", trims + ".A001_trim2.tmp.mov",
                                 trims + "sub/.A001_trim3.part.x", staging + "A001_trim_ramp.mov",
                                 staging + ".staging/A001_trim9.mov"}) {
    EXPECT_FALSE(exists(r + "/" + gone)) << gone;
  }
  for (const std::string& kept : {trims + "A001_trim1.mov", trims + ".B002_trim1.part.mov", staging + "B002_trim1.mov",
                                 trims + ".A001_trim4.part.mov", trims + ".A001_trimmed.mov"}) {
    EXPECT_TRUE(exists(r + "/" + kept)) << kept;
  }
  EXPECT_TRUE(exists(outside + "/.A001_trim5.part.mov"));
  // Both checks pass a path below the same staging folder: the nested one held only A001's file
  // and goes, the outer one stays until B002 is discarded below.
  EXPECT_FALSE(exists(r + "/" + staging + ".staging"));  // emptied, so removed
  EXPECT_TRUE(exists(r + "/" + staging));                        // still holds B002's file

  // Without a report name the data folder is untouched; the last clip empties the staging folder.
  job.source = "/footage/Day 1/B002.mov";
  vl::discard_clip_outputs(r, job, std::nullopt);
  EXPECT_TRUE(exists(r + "/data/report-w5.csv"));
  EXPECT_FALSE(exists(r + "/" + staging));
}

TEST(ClipCleanup, RootClipAndPrefixStems) {
  std::string r = *vl::canonical_path(vltest::fresh_dir("cleanup-root"));
  make(r, {"footage/trims/.A_trim1.part.mov", "footage/trims/.A_trim_trim1.part.mov", "footage/trims/.B_trim1.part.mov",
           "footage/ramps/.staging/A_trim_trim2.mov"});
  vl::ClipJob job;
  // With an empty relative folder the outputs lie directly in footage/trims and
  // footage/ramps/.staging, without a dashed subfolder.
  job.source = "/footage/A.mov";  // dropped file: empty relative folder
  vl::discard_clip_outputs(r, job, std::nullopt);
  // The stem A also matches A_trim's files (prefix test).
  EXPECT_FALSE(exists(r + "/footage/trims/.A_trim1.part.mov"));
  EXPECT_FALSE(exists(r + "/footage/trims/.A_trim_trim1.part.mov"));
  // A_trim_trim2.mov was the only staged file, so its folder goes with it.
  EXPECT_FALSE(exists(r + "/footage/ramps/.staging"));
  EXPECT_TRUE(exists(r + "/footage/trims/.B_trim1.part.mov"));
}

}  // namespace
