// The moments manifest: member order, numbers, the originals links and the portable-paths switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/self_path.h"
#include "support/fixtures.h"
#include "timeline/manifest.h"
#include "timeline/rates.h"

namespace {

using nlohmann::json;

// Writes manifests for hand-made moments into fresh job folders and checks both the raw text and
// the parsed JSON. Raw text is needed where number form or member order matters, since parsing
// loses both. The portable-paths switch is an environment variable shared by the whole process, so
// each test holds a guard object that sets it and puts the earlier state back on leaving. Links to
// originals and the previous manifest are read from the job folder, so those files must be in
// place before the write that uses them.
class PortablePaths {
 public:
  explicit PortablePaths(const char* value) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("VL_PORTABLE_PATHS")) old_ = old;
    ::setenv("VL_PORTABLE_PATHS", value, 1);
  }
  ~PortablePaths() {
    // A variable that was not set before is removed, not left empty, so later tests see the same
    // environment as before.
    if (old_) ::setenv("VL_PORTABLE_PATHS", old_->c_str(), 1);
    else ::unsetenv("VL_PORTABLE_PATHS");
  }

 private:
  // Empty means the variable was not set at all, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// The label is "B" so that the fallback label "A" can be told apart, and Out equals the source's
// whole duration of 12 s.
vl::MomentResult moment(const std::string& file) {
  vl::MomentResult m;
  m.file = file;
  m.clip = "clip.mov";
  m.moment = "B";
  m.src_fps = 25;
  m.src_duration = 12;
  m.in = 1;
  m.out = 12;
  m.score = 0.25;
  m.flag = "ok";
  m.width = 1920;
  m.height = 1080;
  return m;
}

// The colon in the project name is deliberate input: names in the manifest come out as "Trip Day
// 1".
std::string manifest(const std::vector<vl::MomentResult>& moments, const std::string& job,
                     std::optional<vl::StandardRate> conform = std::nullopt) {
  auto text = vl::write_moments_manifest(moments, conform, job, "Trip: Day 1", std::nullopt);
  // The error text is read only when the check fails, since the streamed part of the macro is not
  // evaluated on success. A failed write returns an empty string, which json::parse then rejects
  // with an exception.
  EXPECT_TRUE(text) << text.error();
  return text ? *text : "";
}

TEST(MomentsManifest, HeaderAndNumbersAreWrittenInTheirFixedForm) {
  PortablePaths off("off");
  std::string job = vltest::fresh_dir("manifest-header");
  vl::MomentResult m = moment("/media/a.mov");
  const std::string text = manifest({m}, job, vl::conform_fps_name("25"));
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // rate must read 25.0 and not 25.
  EXPECT_EQ(text.rfind("{\n  \"format\": \"vlmoments\",\n  \"version\": 2,\n"
                       "  \"generator\": \"Velloran 0.3.206 / core 3.135\",\n  \"conformFps\": 25.0,\n"
                       "  \"projectName\": \"Trip Day 1\",\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"outSeconds\": 12.0,"), std::string::npos);
  EXPECT_NE(text.find("\"hardBoundaries\": false"), std::string::npos);
  const json value = json::parse(text);
  EXPECT_EQ(value["binName"], "Trip Day 1 Moments");
  EXPECT_EQ(value["sequenceName"], "Trip Day 1 Selects");
  // canonical resolves symbolic links, so the expected folder matches even when the temporary
  // directory is reached through one.
  EXPECT_EQ(value["rampsFolder"], std::filesystem::canonical(job).string() + "/Ramps");

  const std::string ntsc = manifest({}, job, vl::conform_fps_name("23.976"));
  // The setting "23.976" stands for exactly 24000/1001, and this is that quotient as a double, not
  // the rounded name.
  EXPECT_NE(ntsc.find("\"conformFps\": 23.976023976023978,"), std::string::npos) << ntsc;
  EXPECT_NE(ntsc.find("\"moments\": []"), std::string::npos) << ntsc;
  // Without a conform rate the member is left out rather than written as null.
  EXPECT_EQ(manifest({}, job).find("conformFps"), std::string::npos);
}

TEST(MomentsManifest, MomentMembersFollowTheRowsEdgeCases) {
  PortablePaths off("off");
  std::string job = vltest::fresh_dir("manifest-members");
  struct Case {
    std::string what;
    std::function<void(vl::MomentResult&)> change;
    std::string present;  // text the moment's lines hold ("" for none)
    std::string absent;   // text they must not hold ("" for none)
  };
  // Each row changes one thing. Defaults and blank folders are omitted, but a folder with real
  // text keeps its outer spaces. JSON has no NaN, so it becomes null, and large exponents are
  // written without a plus sign.
  const std::vector<Case> cases = {
      {"empty label", [](vl::MomentResult& m) { m.moment = ""; }, "\"moment\": \"A\"", ""},
      {"analysis width 1920", [](vl::MomentResult&) {}, "", "analysisWidth"},
      {"analysis width 1280", [](vl::MomentResult& m) { m.analysis_width = 1280; }, "\"analysisWidth\": 1280,", ""},
      {"folder of three spaces", [](vl::MomentResult& m) { m.relative_dir = "   "; }, "", "\"folder\""},
      {"folder with spaces kept", [](vl::MomentResult& m) { m.relative_dir = " Day 1 "; }, "\"folder\": \" Day 1 \"", ""},
      {"NaN Out", [](vl::MomentResult& m) { m.out = std::nan(""); }, "\"outSeconds\": null,", ""},
      {"tiny and huge numbers", [](vl::MomentResult& m) { m.in = 1e-7; m.score = 1e16; },
       "\"inSeconds\": 1e-7,", "e+"},
      {"portable off: no confident", [](vl::MomentResult& m) { m.confident = true; }, "", "confident"},
      {"optional members", [](vl::MomentResult& m) { m.primary = false; m.moment_min = 2.5; m.drone = true; m.substrate = true; },
       "\"hardBoundaries\": false,\n      \"substrate\": true,\n      \"primary\": false,\n      \"momentMin\": 2.5,\n      \"drone\": true", ""},
      {"no originals file", [](vl::MomentResult&) {}, "", "analysedPath"},
  };
  for (const auto& c : cases) {
    // Every row starts from a fresh moment, so one change cannot leak into the next.
    vl::MomentResult m = moment("/media/a.mov");
    c.change(m);
    const std::string text = manifest({m}, job);
    if (!c.present.empty()) {
      EXPECT_NE(text.find(c.present), std::string::npos) << c.what << "\n" << text;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.what << "\n" << text;
    }
    EXPECT_TRUE(json::accept(text)) << c.what;
  }
  // Declared order of the fixed members.
  const std::string text = manifest({moment("/media/a.mov")}, job);
  // The quotes belong to the search text: without them "moment" would also match inside "moments".
  const char* order[] = {"\"source\"", "\"clip\"", "\"moment\"", "\"width\"", "\"height\"", "\"inSeconds\"",
                         "\"outSeconds\"", "\"srcFps\"", "\"srcDurationSeconds\"", "\"flag\"", "\"score\"",
                         "\"hardBoundaries\""};
  size_t at = 0;
  for (const char* member : order) {
    // Each search begins where the previous member was found, so a member written too early is
    // missed and fails the assertion.
    size_t found = text.find(member, at);
    ASSERT_NE(found, std::string::npos) << member;
    at = found;
  }
}

TEST(MomentsManifest, OneLinkAddsBothPathsToEveryMoment) {
  PortablePaths off("off");
  std::string job = vltest::fresh_dir("manifest-links");
  std::filesystem::create_directories(job + "/data");
  // Links are keyed by the path that was analysed, here the proxy, and lead to the camera
  // original.
  vltest::write_file(job + "/data/originals.json", R"({"version": 2, "links": {"/media/proxy.mov":
      {"originalPath": "/raw/A001.R3D", "matchedBy": "stem", "confirmedAt": "2026-01-01T00:00:00+00:00"}}})");
  const json value = json::parse(manifest({moment("/media/proxy.mov"), moment("/media/other.mov")}, job));
  ASSERT_EQ(value["moments"].size(), 2u);
  EXPECT_EQ(value["moments"][0]["source"], "/media/proxy.mov");
  EXPECT_EQ(value["moments"][0]["analysedPath"], "/media/proxy.mov");
  EXPECT_EQ(value["moments"][0]["originalPath"], "/raw/A001.R3D");
  // A moment without a link still gets both members once any link exists, with its own path as the
  // original.
  EXPECT_EQ(value["moments"][1]["originalPath"], "/media/other.mov");
  // Only stored links are returned; the fallback to a moment's own path is not counted here.
  EXPECT_EQ(vl::attach_original_paths(job).size(), 1u);

  // An unreadable store is no links at all.
  vltest::write_file(job + "/data/originals.json", "{");
  // The same job folder gave one link above, so the result follows the file's present content and
  // not an earlier read.
  EXPECT_TRUE(vl::attach_original_paths(job).empty());
  EXPECT_FALSE(json::parse(manifest({moment("/media/proxy.mov")}, job))["moments"][0].contains("analysedPath"));
}

TEST(MomentsManifest, PortablePathsWriteConfidentAndSkipIdentityOfMissingSources) {
  vl::set_self_executable_path(VL_STAGED_EXE);  // fingerprints come from the staged worker
  PortablePaths on("on");
  std::string job = vltest::fresh_dir("manifest-portable");
  // The file is never created, so there is nothing to fingerprint. Both identity members are then
  // left out, while the confident flag, which does not depend on the file, is still written.
  vl::MomentResult m = moment(job + "/missing.mov");
  m.confident = true;
  const json value = json::parse(manifest({m}, job));
  EXPECT_EQ(value["moments"][0]["confident"], true);
  EXPECT_FALSE(value["moments"][0].contains("fingerprint"));
  EXPECT_FALSE(value["moments"][0].contains("originalSource"));
}

// A source moved after the last manifest keeps the path it was first recorded under: the earlier
// manifest's entry is found by the sampled fingerprint, not by the (new) path.
TEST(MomentsManifest, MovedSourceKeepsItsOriginalSource) {
  vl::set_self_executable_path(VL_STAGED_EXE);
  PortablePaths on("on");
  std::string job = vltest::fresh_dir("manifest-moved");
  std::filesystem::create_directories(job + "/data");
  std::filesystem::create_directories(job + "/card");
  std::filesystem::create_directories(job + "/moved");
  const std::string clip = vltest::make_clip("manifest-moved-2s.mov", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=2",
                                                                      "-c:v", "libx264", "-preset", "ultrafast"});
  // Working on a copy leaves the generated fixture clip where it is when the file is moved below.
  std::filesystem::copy_file(clip, job + "/card/A001.mov");
  const json first = json::parse(manifest({moment(job + "/card/A001.mov")}, job));
  // With no earlier manifest in the job folder, the current path is recorded as the original one.
  ASSERT_EQ(first["moments"][0]["originalSource"], job + "/card/A001.mov") << first.dump();
  // The writer only returns text, so the test saves it itself, under the cleaned project name, for
  // the second write to find.
  vltest::write_file(job + "/Trip Day 1.vlmoments", first.dump(2));

  // A rename changes the path but not the bytes, so the fingerprint stays equal and links the new
  // entry to the old one.
  std::filesystem::rename(job + "/card/A001.mov", job + "/moved/A001.mov");
  const json second = json::parse(manifest({moment(job + "/moved/A001.mov")}, job));
  EXPECT_EQ(second["moments"][0]["source"], job + "/moved/A001.mov");
  EXPECT_EQ(second["moments"][0]["fingerprint"], first["moments"][0]["fingerprint"]);
  EXPECT_EQ(second["moments"][0]["originalSource"], job + "/card/A001.mov");
}

}  // namespace
