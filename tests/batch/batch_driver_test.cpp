// The batch operations as the test driver exposes them: the settings answer in camelCase, the
// substrate erase with its event, and the path checks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// Reads settings from JSON text and pins both sides of the contract: omitted keys come back filled
// with defaults, and a refused text comes back as an exact error string, so rewording a message
// breaks this test. The small batch helpers follow.
TEST(BatchDriver, SettingsAnswerEveryKeyOrTheReason) {
  vltest::Driver driver;
  auto defaults = driver.fn("deserialize_batch_settings", {{"text", "{}"}});
  ASSERT_TRUE(defaults.ok) << defaults.error;
  // The 32 keys spelled out below plus workerCeiling. A new setting has to be added to the
  // expected object and to this count.
  EXPECT_EQ(defaults.value.size(), 33u);
  json expected = json::parse(R"({"outputDir":null,"projectName":"","rampsFolder":null,"outputMode":"both",
    "preset":"property","autoPresets":["smooth","moderate","action","shaky"],"autoSingleShot":false,
    "wobbleSensitivity":0.682,"directionSensitivity":0.5,"shortestMoment":2.0,"conformFps":"25",
    "mediaOriginal":false,"stabilization":"off","codec":"prores","moments":"single","workers":"auto",
    "analysisWidth":1920,"ramps":[],"rampPace":"fast","rampAsIs":false,"rampRequest":false,
    "forceStabilize":false,"pick":null,"trimsFirst":true,"outputLayout":"mirror","playStride":1.0,
    "reversePlay":false,"barSeconds":null,"xmlLayout":"","xmlTimelines":"","colorTag":null,"eraseSubstrate":false})");
  json answer = defaults.value;
  // Pinned by type and not by value, then erased, because the expected object has no such key and
  // the comparison covers the whole object.
  EXPECT_TRUE(answer["workerCeiling"].is_number_unsigned());
  answer.erase("workerCeiling");
  EXPECT_EQ(answer, expected);

  // Looser spellings are normalised on reading: the string "+4" becomes the number 4, and a
  // two-element pick becomes an object with inS and outS.
  auto fixed = driver.fn("deserialize_batch_settings", {{"text", R"({"workers":"+4","pick":[1,2.5]})"}});
  ASSERT_TRUE(fixed.ok) << fixed.error;
  EXPECT_EQ(fixed.value["workers"], 4);
  EXPECT_EQ(fixed.value["pick"], json({{"inS", 1.0}, {"outS", 2.5}}));

  // A repeated key is an error rather than last-one-wins, null is refused for projectName although
  // outputDir may be null, and a negative worker count is refused rather than clamped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"codec":"a","codec":"b"})", "duplicate field `codec`"},
      {R"({"projectName":null})", "invalid type: null, expected a string"},
      {R"({"workers":-2})", "data did not match any variant of untagged enum StoredWorkers"},
  };
  for (const auto& [text, reason] : refused) {
    auto read = driver.fn("deserialize_batch_settings", {{"text", text}});
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, reason);
  }
  // Case is ignored, the unknown "x" is dropped and the two spellings of shaky become one. smooth
  // comes first in the answer although the list starts with SHAKY.
  auto presets = driver.fn("normalize_auto_presets", {{"list", {"SHAKY", "smooth", "shaky", "x"}}});
  EXPECT_EQ(presets.value, json({"smooth", "shaky"}));
  auto bytes = driver.fn("estimate_output_bytes",
                         {{"clips", {{{"duration", 20}, {"width", 3840}, {"height", 2160}}}},
                          {"settings", {{"ramps", {"easein"}}}}});
  EXPECT_EQ(bytes.value, 936000000);
  // Decimal units: 1500000 / 1000000 gives 1.5, where a divisor of 1048576 would give about 1.4.
  EXPECT_EQ(driver.fn("format_decimal_size", {{"bytes", 1500000}}).value, "1.5 MB");
  // With the inplace layout the folder sits beside the source, in /s/A, and not under the root
  // /s/Job. relativeDir is handed back unchanged and adds nothing to the folder.
  auto folder = driver.fn("clip_output_folder", {{"root", "/s/Job"},
                                                 {"settings", {{"outputLayout", "inplace"}}},
                                                 {"job", {{"source", "/s/A/c.mov"}, {"relativeDir", "A/B"}}}});
  EXPECT_EQ(folder.value, json({{"folder", "/s/A/Velloran Output"}, {"relativeDir", "A/B"}}));
}

TEST(BatchDriver, SubstrateTrimsAreErasedOnlyInsideTheOutputFolder) {
  vltest::Driver driver;
  std::string root = *vl::canonical_path(vltest::fresh_dir("substrate"));
  std::string out = root + "/Job";
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", out + "/trims", root + "/elsewhere"}).status, 0);
  for (const char* f : {"/Job/trims/a1.mov", "/Job/trims/a3.mov", "/Job/trims/b1.mov", "/elsewhere/a2.mov"}) {
    vltest::write_file(root + f, "t");
  }
  // The link and its target both lie inside the output folder, so row C shows that a link is left
  // alone even when it leads nowhere else.
  ASSERT_EQ(::symlink((out + "/trims/a3.mov").c_str(), (out + "/trims/link.mov").c_str()), 0);
  auto row = [](std::string file, std::string moment, std::optional<std::string> dest, bool substrate) {
    json r = {{"file", file}, {"moment", moment}, {"substrate", substrate}};
    // Without a destination the key is left out altogether, not set to null, which is what the
    // contains check further down relies on.
    if (dest) r["dest"] = *dest;
    return r;
  };
  // One row per case: A a plain trim, its clip path written with a double slash, B a file outside
  // the output folder, C a link, D a missing file, E no destination, F not a substrate row, and
  // last another clip's trim.
  json rows = {row("/src//a.mov", "A", out + "/trims/a1.mov", true),
               row("/src/a.mov", "B", root + "/elsewhere/a2.mov", true),
               row("/src/a.mov", "C", out + "/trims/link.mov", true),
               row("/src/a.mov", "D", out + "/trims/missing.mov", true),
               row("/src/a.mov", "E", std::nullopt, true),
               row("/src/a.mov", "F", out + "/trims/a3.mov", false),
               row("/src/b.mov", "A", out + "/trims/b1.mov", true)};
  ASSERT_TRUE(driver.fn("runtime_set", {{"output_folder", out}, {"moment_results", rows}}).ok);
  ASSERT_TRUE(driver.fn("erase_substrate_trims", {{"clip", "/src/a.mov"}}).ok);
  auto event = driver.wait_event("substrate-trims-erased");
  ASSERT_TRUE(event.ok) << event.error;
  // Erased lists the deleted file, cleared the paths that were forgotten without a deletion. Row E
  // had no path to lose, so it is in neither list.
  EXPECT_EQ(event.value, json({{"file", "/src/a.mov"},
                               {"erased", {out + "/trims/a1.mov"}},
                               {"cleared", {root + "/elsewhere/a2.mov", out + "/trims/link.mov", out + "/trims/missing.mov"}}}));
  struct stat st {};
  EXPECT_NE(::stat((out + "/trims/a1.mov").c_str(), &st), 0);
  for (const char* kept : {"/elsewhere/a2.mov", "/Job/trims/a3.mov", "/Job/trims/b1.mov", "/Job/trims/link.mov"}) {
    // lstat looks at the link itself, where stat would follow it and report on a3.mov instead.
    EXPECT_EQ(::lstat((root + kept).c_str(), &st), 0) << kept;
  }
  auto after = driver.fn("runtime_get", {{"fields", {"moment_results"}}});
  ASSERT_TRUE(after.ok);
  std::vector<bool> has_dest;
  for (const auto& r : after.value["moment_results"]) has_dest.push_back(r.contains("dest"));
  // Rows A to D lost their destination and E never had one. F and the other clip's row keep
  // theirs, and no row is removed.
  EXPECT_EQ(has_dest, (std::vector<bool>{false, false, false, false, false, true, true}));

  // No output folder known: every substrate trim of the clip is forgotten, none deleted.
  ASSERT_TRUE(driver.fn("runtime_set", {{"output_folder", nullptr}}).ok);
  ASSERT_TRUE(driver.fn("erase_substrate_trims", {{"clip", "/src/b.mov"}}).ok);
  auto second = driver.wait_event("substrate-trims-erased");
  ASSERT_TRUE(second.ok) << second.error;
  // b1.mov lies in the same trims folder as the a1.mov erased above. With the output folder unset
  // it stays on disk and just its path is dropped from the row.
  EXPECT_EQ(second.value["erased"], json::array());
  EXPECT_EQ(second.value["cleared"], json({out + "/trims/b1.mov"}));
  EXPECT_EQ(::stat((out + "/trims/b1.mov").c_str(), &st), 0);
}

TEST(BatchDriver, PathChecksAndTheDoneConditions) {
  vltest::Driver driver;
  // Resolved up front, because the expected answers below are built from this text and compared as
  // whole strings.
  std::string root = *vl::canonical_path(vltest::fresh_dir("batch-paths"));
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", root + "/Shoot/A001", root + "/Job"}).status, 0);
  vltest::write_file(root + "/Shoot/A001/c1.mov", "a");
  vltest::write_file(root + "/Shoot/A001/c2.mov", "b");
  // c2.mov is left out of the working list on purpose: choosing an output folder below still
  // accepts it.
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", {root + "/Shoot/A001/c1.mov"}}, {"job_folders", {root + "/Job"}}}).ok);

  auto chosen = driver.fn("choose_output_folder", {{"paths", {root + "/Shoot/A001/c1.mov", root + "/Shoot/A001/c2.mov"}}});
  EXPECT_EQ(chosen.value, root + "/Shoot/A001/Velloran Output");
  auto spread = driver.fn("choose_output_folder", {{"paths", {"/etc/hosts", root + "/Shoot/A001/c1.mov"}}});
  EXPECT_EQ(spread.error,
            "This selection spans locations that don't share a shoot folder. Choose an output folder (folder "
            "button above), or drop the shoot's root folder instead.");
  auto reveal = driver.cmd("reveal_path", {{"path", "/etc"}});
  EXPECT_EQ(reveal.error, "Output path is not part of the current working list or this job's generated media.");

  // The ".." is folded away before the lookup, so this spelling finds the listed clip, and both
  // parts of the answer carry the plain path.
  auto source = driver.fn("require_working_list_source", {{"path", root + "/Shoot/A001/../A001/c1.mov"}});
  EXPECT_EQ(source.value, json({root + "/Shoot/A001/c1.mov", root + "/Shoot/A001/c1.mov"}));
  auto playback = driver.fn("check_working_list_path",
                            {{"path", root + "/Shoot/A001/c1.mov"}, {"acceptSources", true}, {"label", "Playback source"}});
  EXPECT_EQ(playback.value, root + "/Shoot/A001/c1.mov");
  // The same listed clip as in the playback check, with acceptSources switched off: being in the
  // working list no longer helps, and the clip lies outside the job folder. The label becomes the
  // start of the error sentence.
  auto output = driver.fn("check_working_list_path",
                          {{"path", root + "/Shoot/A001/c1.mov"}, {"acceptSources", false}, {"label", "Session path"}});
  EXPECT_EQ(output.error, "Session path is not part of the current working list or this job's generated media.");
}

}  // namespace
