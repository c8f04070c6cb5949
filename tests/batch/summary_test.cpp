// The batch summary: keys in their order, relative folders as components, sums, and floats
// that are not finite written as null.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "batch/engine_args.h"
#include "batch/summary.h"

namespace {

// Checks how clip jobs become the batch summary and its JSON text. Jobs are built with a fixed
// picture size, gathered into a summary, then serialised and compared as one string, so key order
// and row order count as much as values. The folder text in each row follows component rules that
// a separate table covers.
vl::ClipJob job_summary(std::string source, std::string relative, double duration, double fps, uint64_t bytes) {
  vl::ClipJob j;
  j.source = std::move(source);
  j.relative_dir = std::move(relative);
  j.media.duration_seconds = duration;
  j.media.fps = fps;
  j.media.width = 640;
  j.media.height = 360;
  j.source_size = bytes;
  return j;
}

TEST(BatchSummary, WritesRowsInJobOrderWithNullForNonFiniteFloats) {
  std::vector<vl::ClipJob> jobs = {job_summary("/s/Shoot/A/c1.mov", "Shoot/A", 4.0, 25.0, 100),
                                   job_summary("/s/Shoot/c2.mov", "Shoot/", std::nan(""), 25.0, 50),
                                   job_summary("/s/loose.mov", "", 2.5, std::numeric_limits<double>::infinity(), 7)};
  auto summary = vl::build_batch_summary(jobs, 9, 10000000, "/s/Shoot/Velloran Output", 1920);
  auto value = vl::batch_summary_json(summary);
  // Bytes add up as 100 + 50 + 7 = 157. One NaN duration makes the whole sum NaN, hence the null
  // total, while the infinite rate nulls only its own row's fps.
  EXPECT_EQ(value.dump(),
            R"({"batchId":9,"fileCount":3,"totalDuration":null,"totalBytes":157,"estimatedOutputBytes":10000000,)"
            R"("outputDir":"/s/Shoot/Velloran Output","analysisWidth":1920,"files":[)"
            R"({"file":"/s/Shoot/A/c1.mov","clip":"c1.mov","relativeDir":"Shoot/A","duration":4.0,"fps":25.0,)"
            R"("width":640,"height":360,"bytes":100},)"
            R"({"file":"/s/Shoot/c2.mov","clip":"c2.mov","relativeDir":"Shoot","duration":null,"fps":25.0,)"
            R"("width":640,"height":360,"bytes":50},)"
            R"({"file":"/s/loose.mov","clip":"loose.mov","relativeDir":"","duration":2.5,"fps":null,)"
            R"("width":640,"height":360,"bytes":7}]})");

  // With the NaN clip gone the total is 4.0 + 2.5 = 6.5.
  jobs.erase(jobs.begin() + 1);
  auto finite = vl::batch_summary_json(vl::build_batch_summary(jobs, 1, 0, "/o", 1280));
  EXPECT_EQ(finite["totalDuration"], 6.5);
  EXPECT_EQ(finite["analysisWidth"], 1280);
}

TEST(BatchSummary, RelativeFolderComponents) {
  // Empty and "." components vanish, but ".." stays as written and is not resolved against its
  // parent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"A001", "A001"}, {"Shoot/", "Shoot"}, {"Shoot//A/", "Shoot/A"}, {"a/./b", "a/b"},
      {"a/../b", "a/../b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(vl::relative_dir_text(in), out) << in;
  // 0xFF can't occur in UTF-8, so it becomes the three-byte replacement character U+FFFD.
  std::string bad = std::string("A\xff", 2);
  EXPECT_EQ(vl::relative_dir_text(bad), "A\xEF\xBF\xBD");
}

}  // namespace
