// Whether a path handed in by the page belongs to the job.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "mediatools/working_list.h"
#include "core/paths.h"
#include "support/fixtures.h"

namespace {

// A job folder with a clip, a footage folder outside it with two sources (one in the working
// list), links in both directions and a sibling folder whose name extends the job's.
class WorkingListTest : public ::testing::Test {
 protected:
  // Lays out the tree and fills the three lists of the state directly, so the checks run without a
  // batch.
  void SetUp() override {
    // The base is resolved first because the functions answer with canonical paths. If the
    // temporary folder were itself reached through a link, the expected texts would not match.
    root_ = *vl::canonical_path(vltest::fresh_dir("working-list"));
    job_ = root_ + "/Job";
    footage_ = root_ + "/Footage";
    for (const std::string& dir : {job_ + "/Ramps", footage_, root_ + "/Job2", root_ + "/Generated/previews"})
      ASSERT_EQ(vltest::run_process("mkdir", {"-p", dir}).status, 0);
    vltest::write_file(job_ + "/Ramps/A_ramp.mp4", "r");
    vltest::write_file(footage_ + "/A.MP4", "a");
    vltest::write_file(footage_ + "/B.MP4", "b");
    vltest::write_file(root_ + "/Job2/x.mp4", "x");
    vltest::write_file(root_ + "/Generated/previews/p.mp4", "p");
    // Four links: one in the job that leads out of it, one to a listed source, one to the folder
    // of the sources, and one with no target.
    ASSERT_EQ(::symlink((footage_ + "/B.MP4").c_str(), (job_ + "/escape.mp4").c_str()), 0);
    ASSERT_EQ(::symlink((footage_ + "/A.MP4").c_str(), (root_ + "/link-to-A.MP4").c_str()), 0);
    ASSERT_EQ(::symlink(footage_.c_str(), (root_ + "/FootageLink").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (job_ + "/dangling.mp4").c_str()), 0);

    // A.MP4 alone is listed. B.MP4 lies beside it in the same folder, which shows that a source is
    // listed as a file and does not bring its folder along.
    state_.working_list.value.insert(footage_ + "/A.MP4");
    state_.job_folders.value.push_back(root_ + "/Removed");  // no longer resolves: passed over
    state_.job_folders.value.push_back(job_);
    // A folder and not a file: what lies below it, such as previews/p.mp4, is accepted too.
    state_.working_list_companion.value.push_back(root_ + "/Generated");
  }
  std::string root_, job_, footage_;
  vl::RuntimeState state_;
};

// The path is resolved first and then compared with the lists. That is why a link out of the job
// is refused although its own name lies inside, and why a missing file gets the "no longer exists"
// error even below the job folder.
TEST_F(WorkingListTest, CheckPathTable) {
  const std::string out_msg = "Output path is not part of the current working list or this job's generated media.";
  struct Case {
    const char* name;
    std::string path;
    bool accept_sources;
    std::string result;  // the canonical path, or the error
  };
  // Job2/x.mp4 guards the folder comparison: "/Job" is a text prefix of "/Job2", so a match has to
  // end at a path separator.
  const std::vector<Case> cases = {
      {"file inside the job", job_ + "/Ramps/A_ramp.mp4", false, job_ + "/Ramps/A_ramp.mp4"},
      {"file inside the job, sources accepted", job_ + "/Ramps/A_ramp.mp4", true, job_ + "/Ramps/A_ramp.mp4"},
      {"the job folder itself", job_, false, job_},
      {"climbing back into the job", job_ + "/Ramps/../Ramps/A_ramp.mp4", false, job_ + "/Ramps/A_ramp.mp4"},
      {"generated-media root", root_ + "/Generated/previews/p.mp4", false, root_ + "/Generated/previews/p.mp4"},
      {"source without sources accepted", footage_ + "/A.MP4", false, out_msg},
      {"source with sources accepted", footage_ + "/A.MP4", true, footage_ + "/A.MP4"},
      {"link to a source", root_ + "/link-to-A.MP4", true, footage_ + "/A.MP4"},
      {"source through a linked folder", root_ + "/FootageLink/A.MP4", true, footage_ + "/A.MP4"},
      {"file outside everything", footage_ + "/B.MP4", true, out_msg},
      {"link inside the job leading out", job_ + "/escape.mp4", false, out_msg},
      {"sibling whose name extends the job's", root_ + "/Job2/x.mp4", false, out_msg},
      {"missing file", job_ + "/Ramps/none.mp4", false, "Output path no longer exists."},
      {"dangling link", job_ + "/dangling.mp4", true, "Output path no longer exists."},
      {"empty path", "", true, "Output path no longer exists."},
  };
  for (const auto& c : cases) {
    // The label is the start of both error messages, so the expected texts begin with "Output
    // path".
    auto result = vl::check_working_list_path(state_, c.path, c.accept_sources, "Output path");
    EXPECT_EQ(result.ok() ? *result : result.error(), c.result) << c.name;
  }
}

// Sources are checked more strictly than output paths: a file inside the job is refused here,
// since the working list alone counts.
TEST_F(WorkingListTest, SourcesMustBeInTheWorkingList) {
  const std::string not_member = "Source is not part of the current working list.";
  struct Case {
    std::string path;
    std::string result;
    std::string clip;  // the path the clip is run under (require_working_list_source)
  };
  const std::vector<Case> cases = {
      {footage_ + "/A.MP4", footage_ + "/A.MP4", footage_ + "/A.MP4"},
      // Given through a linked folder: the text as given is the clip's path.
      {root_ + "/FootageLink/A.MP4", footage_ + "/A.MP4", root_ + "/FootageLink/A.MP4"},
      // A ".." component: the resolved path both times.
      {footage_ + "/../Footage/A.MP4", footage_ + "/A.MP4", footage_ + "/A.MP4"},
      {footage_ + "/B.MP4", not_member, ""},
      {job_ + "/Ramps/A_ramp.mp4", not_member, ""},  // generated media is not a source
      {footage_ + "/C.MP4", "Source no longer exists.", ""},
  };
  // Both functions get the same path. The first answers with the resolved path, the second with a
  // pair of the clip's path and the resolved path.
  for (const auto& c : cases) {
    auto source = vl::is_working_list_source(state_, c.path);
    EXPECT_EQ(source.ok() ? *source : source.error(), c.result) << c.path;
    auto required = vl::require_working_list_source(state_, c.path);
    // An empty clip stands for a row that must be refused, with the same message from both
    // functions.
    if (c.clip.empty()) {
      EXPECT_EQ(required.ok() ? "accepted" : required.error(), c.result) << c.path;
    } else {
      // Asserted, because the next lines read through the result, which holds no value when the
      // call failed.
      ASSERT_TRUE(required.ok()) << c.path << ": " << required.error();
      EXPECT_EQ(required->first, c.clip) << c.path;
      EXPECT_EQ(required->second, c.result) << c.path;
    }
  }
}

// Both files still exist and sources are accepted, so the refusal comes from the empty lists and
// from nothing else.
TEST_F(WorkingListTest, ClearedListsRefuseEverything) {
  state_.working_list.value.clear();
  state_.job_folders.value.clear();
  state_.working_list_companion.value.clear();
  EXPECT_FALSE(vl::is_in_working_list(state_, job_ + "/Ramps/A_ramp.mp4", true));
  EXPECT_FALSE(vl::is_in_working_list(state_, footage_ + "/A.MP4", true));
  EXPECT_EQ(vl::require_working_list_source(state_, footage_ + "/A.MP4").error(),
            "Source is not part of the current working list.");
}

}  // namespace
