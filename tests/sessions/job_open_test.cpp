// Opening saved jobs without the driver: the job folder found from any path inside it, the
// portability report applied to a session's rows, and the manifest's moments read back.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sessions/job_open.h"
#include "sessions/job_summary.h"
#include "sessions/manifest_results.h"
#include "core/paths.h"
#include "sessions/portability_rows.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces any earlier content, which the job summary test
// relies on when it rewrites session.json twice. The temporary stream closes at the end of its
// statement, so the bytes are on disk before the next line runs. The default content is an empty
// JSON object, enough for files that only have to exist.
void touch(const fs::path& path, const std::string& bytes = "{}") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << bytes;
}

TEST(RecogniseJobRoot, EveryPathShapeLeadsToItsJobFolder) {
  // The root is made canonical first, so a symlink in the temporary folder's own path cannot make
  // an expected job folder differ from the one found.
  const fs::path root = vl::canonical_or_given(vltest::fresh_dir("recognise-root"));
  const fs::path job = root / "Job";
  touch(job / "data" / "session.json");
  touch(job / "data" / "report.csv", "x");
  touch(job / "data" / "originals.json");
  touch(job / "Job.vlmoments");
  // The upper-case extension here and the upper-case "_SELECTS" below check that these names are
  // matched whatever their case.
  touch(job / "VL Moments" / "Tier.VLMOMENTS");
  touch(job / "XML" / "Tier1" / "Premiere Pro" / "Job_selects.xml", "<x/>");
  touch(job / "XML" / "Tier1" / "Final Cut Pro" / "Job_SELECTS.fcpxml", "<x/>");
  touch(job / "XML" / "Tier1" / "DaVinci Resolve" / "Job_selects.xml", "<x/>");
  touch(job / "XML" / "Tier1" / "Job_selects.xml", "<x/>");
  // Sits beside an accepted selects file but must not lead to the job: inside XML the file's own
  // name decides, not just its folder.
  touch(job / "XML" / "Tier1" / "Premiere Pro" / "Job_full.xml", "<x/>");
  // The older layout has no data folder; a session file directly in the job folder is enough to
  // recognise it.
  const fs::path legacy = root / "Legacy";
  touch(legacy / "Velloran_session.json");
  touch(root / "Shoot" / "a.mp4", "x");
  // Loose has manifests in both usual places and Bare has a selects file, but neither has a data
  // folder or a session, so none of their paths may resolve to a job.
  touch(root / "Loose" / "Loose.vlmoments");
  touch(root / "Loose" / "VL Moments" / "x.vlmoments");
  touch(root / "Bare" / "Bare_selects.xml", "<x/>");

  struct Case {
    fs::path path;
    // Empty means the path must be refused, not merely resolve to some other folder.
    std::optional<fs::path> root;
  };
  for (const Case& c : std::vector<Case>{
           {job, job},
           {job / "data", job},
           {job / "data" / "session.json", job},
           {job / "data" / "report.csv", job},
           {job / "data" / "originals.json", job},
           {job / "Job.vlmoments", job},
           {job / "VL Moments" / "Tier.VLMOMENTS", job},
           {job / "XML" / "Tier1" / "Premiere Pro" / "Job_selects.xml", job},
           {job / "XML" / "Tier1" / "Final Cut Pro" / "Job_SELECTS.fcpxml", job},
           {job / "XML" / "Tier1" / "DaVinci Resolve" / "Job_selects.xml", job},
           {job / "XML" / "Tier1" / "Job_selects.xml", job},
           {job / "XML" / "Tier1" / "Premiere Pro" / "Job_full.xml", std::nullopt},
           {legacy, legacy},
           {legacy / "Velloran_session.json", legacy},
           {root / "Shoot", std::nullopt},
           {root / "Shoot" / "a.mp4", std::nullopt},
           {root / "Loose" / "Loose.vlmoments", std::nullopt},
           {root / "Loose" / "VL Moments" / "x.vlmoments", std::nullopt},
           {root / "Bare" / "Bare_selects.xml", std::nullopt},
           {root / "missing", std::nullopt},
       }) {
    auto found = vl::recognise_job_root(c.path.string());
    if (c.root) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and would be
      // undefined on an empty one.
      ASSERT_TRUE(found.has_value()) << c.path;
      EXPECT_TRUE(vl::same_path(*found, c.root->string())) << c.path << " gave " << *found;
    } else {
      // The streamed message is evaluated only when the expectation fails, which is exactly when
      // found holds a value, so the dereference is valid.
      EXPECT_FALSE(found.has_value()) << c.path << " gave " << *found;
    }
  }
}

// A default report is disabled and leaves a session untouched, so each test that expects changes
// starts from this one.
vl::PortabilityReport enabled_report() {
  vl::PortabilityReport report;
  report.enabled = true;
  return report;
}

TEST(ApplyPortability, DisabledReportLeavesTheSessionAlone) {
  json session = {{"rows", json::array({{{"file", "/nowhere/a.mov"}}})}};
  // A full copy lets the comparison catch added keys too, such as an offline mark on the row whose
  // file does not exist.
  const json before = session;
  vl::apply_portability_to_session(session, vl::PortabilityReport{});
  EXPECT_EQ(session, before);
}

TEST(ApplyPortability, MovedRowsAreRenamedEverywhereAndMarkedOnline) {
  const std::string dir = vl::canonical_or_given(vltest::fresh_dir("portability-move"));
  const std::string moved = dir + "/new/a.mov";
  touch(moved, "a");
  const std::string old = dir + "/old/a.mov";
  vl::PortabilityReport report = enabled_report();
  // Maps the recorded path to where the file is now. Nothing is created at the old path, so the
  // two cannot pass for spellings of one file.
  report.resolved_source_paths[old] = moved;
  // Offline marks are decided against this list; the rename map alone would not bring the row
  // online.
  report.resolved_paths = {moved};
  json session = {
      {"rows", json::array({{{"file", old}, {"moment", "A"}}, {{"file", 7}}, {{"file", dir + "/gone.mov"}}, "not a row"})},
      {"clipModes", json::array({json::array({moved, "from new"}), json::array({"/x.mov", 1}), json::array({old, "from old"})})},
      {"editedKeys", json::array({old + "::A::B", "plain", 3})},
      {"approvedKeys", json::array({old + "::A"})},
      {"needsProxies", json::array({{{"file", old}}})}};
  vl::apply_portability_to_session(session, report);
  EXPECT_EQ(session["rows"][0]["file"], moved);
  EXPECT_EQ(session["rows"][0]["offline"], false);
  EXPECT_EQ(session["rows"][1]["offline"], true);  // a file that is not text
  EXPECT_EQ(session["rows"][2]["offline"], true);  // missing and not resolved
  EXPECT_EQ(session["rows"][3], "not a row");
  // The moved clip's own entry wins and stands first; the one already under the new path goes.
  EXPECT_EQ(session["clipModes"], json::array({json::array({moved, "from old"}), json::array({"/x.mov", 1})}));
  // Keys are a path, then "::" and the rest. Only the path part is swapped, so "::A::B" survives
  // whole, while text without a separator and non-text entries pass through in place.
  EXPECT_EQ(session["editedKeys"], json::array({moved + "::A::B", "plain", 3}));
  EXPECT_EQ(session["approvedKeys"], json::array({moved + "::A"}));
  EXPECT_EQ(session["needsProxies"][0]["file"], moved);
  // Two rows are offline here, yet no relink is asked for: the report lists no unresolved sources,
  // and offline rows alone do not raise this.
  EXPECT_EQ(session["relinkRequired"], false);
  EXPECT_EQ(session["portablePaths"]["enabled"], true);
}

TEST(ApplyPortability, RecordedSpellingOfTheSameFileIsKept) {
  const std::string dir = vl::canonical_or_given(vltest::fresh_dir("portability-same"));
  touch(dir + "/real/a.mov", "a");
  // The directory symlink gives one file two valid paths, so the mapping below leads to the same
  // file and must not count as a move.
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  const std::string recorded = dir + "/link/a.mov";
  vl::PortabilityReport report = enabled_report();
  report.resolved_source_paths[recorded] = dir + "/real/a.mov";
  // One unresolved source is enough to set relinkRequired, even though no row of the session names
  // it.
  report.unresolved_sources = {"b.mov"};
  json session = {{"rows", json::array({{{"file", recorded}}})}, {"editedKeys", json::array({recorded + "::A"})}};
  vl::apply_portability_to_session(session, report);
  EXPECT_EQ(session["rows"][0]["file"], recorded);
  EXPECT_EQ(session["rows"][0]["offline"], true);  // its canonical path is not among the resolved
  EXPECT_EQ(session["editedKeys"][0], recorded + "::A");
  EXPECT_EQ(session["relinkRequired"], true);
}

TEST(ApplyPortability, SpellingsOfOneFileAreRealignedOrDropped) {
  const std::string dir = vl::canonical_or_given(vltest::fresh_dir("portability-spelling"));
  touch(dir + "/real/a.mov", "a");
  touch(dir + "/real/b.mov", "b");
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  const std::string a1 = dir + "/real/a.mov", a2 = dir + "/link/a.mov";
  const std::string b1 = dir + "/real/b.mov", b2 = dir + "/link/b.mov";
  // a: the clip-mode spelling takes the rows of the other spelling with their keys.
  json modes = {{"rows", json::array({{{"file", a2}, {"seq", 1}}})},
                {"clipModes", json::array({json::array({a1, "m"})})},
                {"editedKeys", json::array({a2 + "::A"})}};
  // The report carries no path mappings, so any renaming here comes from grouping spellings that
  // reach the same file.
  vl::apply_portability_to_session(modes, enabled_report());
  EXPECT_EQ(modes["rows"][0]["file"], a1);
  EXPECT_EQ(modes["editedKeys"][0], a1 + "::A");

  // b: three rows each, same highest seq: the spelling first byte by byte stays
  // ("/link" < "/real"), and neither spelling keeps a clip-mode entry.
  json rows = json::array();
  // b1 gets seq 0, 1, 2 and b2 gets 2.5, 2.5, 2. A fractional seq counts as -1, so both spellings
  // peak at 2 and the tie falls through to byte order.
  for (int i = 0; i < 3; ++i) {
    rows.push_back({{"file", b1}, {"seq", i}});
    rows.push_back({{"file", b2}, {"seq", i == 2 ? json(2) : json(2.5)}});
  }
  rows.push_back({{"file", dir + "/gone.mov"}});
  rows.push_back({{"file", dir + "/./gone.mov"}});  // missing files are never grouped
  json dup = {{"rows", rows},
              {"clipModes", json::array({json::array({b1, 1}), json::array({"/other.mov", 2})})},
              {"approvedKeys", json::array({b1 + "::A", b2 + "::B", "nokey"})}};
  // clipModes names b1, so b2's rows are realigned to b1 first; use a session without modes too.
  json plain = {{"rows", rows}, {"approvedKeys", json::array({b1 + "::A", b2 + "::B", "nokey"})}};
  vl::apply_portability_to_session(plain, enabled_report());
  // Of the eight rows, b1's three are dropped; b2's three and the two missing-file rows stay.
  ASSERT_EQ(plain["rows"].size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(plain["rows"][i]["file"], b2);
  // The dropped spelling takes its approved key with it instead of passing it to b2; a key without
  // a path is kept.
  EXPECT_EQ(plain["approvedKeys"], json::array({b2 + "::B", "nokey"}));

  vl::apply_portability_to_session(dup, enabled_report());
  EXPECT_EQ(dup["rows"].size(), 8u);  // realigned onto b1, nothing left to drop
  EXPECT_EQ(dup["clipModes"].size(), 2u);
}

// Two spellings of one file with one row each, so the higher seq decides which spelling stays.
TEST(ApplyPortability, HugeOrFractionalSeqCountsAsMinusOne) {
  const std::string dir = vl::canonical_or_given(vltest::fresh_dir("portability-seq"));
  touch(dir + "/real/c.mov", "c");
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  const std::string c1 = dir + "/real/c.mov", c2 = dir + "/link/c.mov";
  // This seq is 2^64 - 1, too large for a signed 64-bit integer. Taken at face value it would beat
  // 0 and keep c1.
  json session = {{"rows", json::array({{{"file", c1}, {"seq", 18446744073709551615ull}},
                                        {{"file", c2}, {"seq", 0}}})}};
  vl::apply_portability_to_session(session, enabled_report());
  ASSERT_EQ(session["rows"].size(), 1u);
  EXPECT_EQ(session["rows"][0]["file"], c2);  // seq 0 beats -1
}

// The format value is required: the same moments under another format, or with none, give no rows
// at all.
json manifest_with(json moments) {
  return json{{"format", "vlmoments"}, {"moments", std::move(moments)}};
}

// A moment that passes every check: 1 s to 2 s of a 10 s clip, with an absolute source expected
// from the caller. It leaves out flag, sizes and colour, so tests can see the defaults or add one
// field at a time.
json moment(const std::string& source, const std::string& label) {
  return json{{"source", source}, {"clip", "c"}, {"moment", label}, {"srcFps", 25},
              {"srcDurationSeconds", 10}, {"inSeconds", 1}, {"outSeconds", 2}, {"score", 0.5}};
}

TEST(ManifestMoments, LabelsDefaultsAndOverruns) {
  json moments = json::array();
  moments.push_back(moment("/a.mov", "A"));
  moments.push_back(moment("/a.mov", "B"));
  moments.push_back(moment("/b.mov", "A"));
  // Alone in its clip like /b.mov's moment, but labelled B. Only a lone "A" is blanked; a lone "B"
  // keeps its label.
  moments.push_back(moment("/c.mov", "B"));
  json late = moment("/d.mov", "A");
  // One frame at 25 fps lasts 0.04 s. An end 0.03 s past the 10 s duration is pulled back to 10.0,
  // while the 0.05 s overrun below drops the moment.
  late["outSeconds"] = 10.03;
  moments.push_back(late);
  json too_late = moment("/e.mov", "A");
  too_late["outSeconds"] = 10.05;
  moments.push_back(too_late);
  json bad_flag = moment("/f.mov", "A");
  // An unknown flag drops the whole moment, whereas the unknown autoChoice further down only
  // leaves that field absent.
  bad_flag["flag"] = "pending";
  moments.push_back(bad_flag);
  // Dropped because its source is not an absolute path.
  moments.push_back(moment("relative.mov", "A"));
  json sized = moment("/g.mov", "A");
  sized["width"] = 3840;
  sized["height"] = 2160.0;
  // In the array form the first entry is the primaries and the second the transfer; a null leaves
  // just that part absent.
  sized["colorSpace"] = json::array({"bt709", nullptr, "bt709"});
  sized["autoChoice"] = "nonsense";
  moments.push_back(sized);
  json odd_colour = moment("/h.mov", "A");
  // Primaries that are not text void the colour but not the row.
  odd_colour["colorSpace"] = {{"primaries", 9}};
  moments.push_back(odd_colour);

  auto rows = vl::moments_manifest_to_rows(manifest_with(moments).dump());
  // Ten moments go in; /e.mov, /f.mov and relative.mov are dropped. The rest keep their order, so
  // /g.mov lands at index 5 and /h.mov at 6.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].moment, "A");
  EXPECT_EQ(rows[1].moment, "B");
  EXPECT_EQ(rows[2].moment, "");  // a clip's only moment
  EXPECT_EQ(rows[3].moment, "B");
  EXPECT_EQ(rows[4].out, 10.0);   // 0.03 s past the end at 25 fps
  EXPECT_EQ(rows[4].file, "/d.mov");
  EXPECT_TRUE(rows[0].confident);
  EXPECT_EQ(rows[0].flag, "ok");
  EXPECT_EQ(rows[0].analysis_width, 1920u);
  EXPECT_EQ(rows[5].file, "/g.mov");
  EXPECT_EQ(rows[5].width, 3840u);
  EXPECT_EQ(rows[5].height, 0u);  // a real-form number is not an integer here
  ASSERT_TRUE(rows[5].colour.has_value());
  EXPECT_EQ(rows[5].colour->colour_primaries, "bt709");
  EXPECT_FALSE(rows[5].colour->colour_transfer.has_value());
  EXPECT_FALSE(rows[5].auto_choice.has_value());
  EXPECT_EQ(rows[6].file, "/h.mov");
  EXPECT_FALSE(rows[6].colour.has_value());

  EXPECT_TRUE(vl::moments_manifest_to_rows(json{{"format", "other"}, {"moments", moments}}.dump()).empty());
  EXPECT_TRUE(vl::moments_manifest_to_rows("not json").empty());
  EXPECT_TRUE(vl::moments_manifest_to_rows(json{{"moments", moments}}.dump()).empty());
}

TEST(ManifestMoments, ColourSpaceWithARepeatedKeyIsAbsent) {
  // Written as raw text because a json object holds each key once and could not carry the repeated
  // "primaries".
  const std::string text =
      R"({"format":"vlmoments","moments":[{"source":"/a.mov","clip":"c","moment":"A","srcFps":25,)"
      R"("srcDurationSeconds":10,"inSeconds":1,"outSeconds":2,"colorSpace":{"primaries":"a","primaries":"b"}}]})";
  auto rows = vl::moments_manifest_to_rows(text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].colour.has_value());
  // An array of two is refused, while an object with a null part and an unknown key still counts
  // as a declared colour space.
  EXPECT_FALSE(vl::declared_color_space_from_json(json::array({"a", "b"})).has_value());
  EXPECT_TRUE(vl::declared_color_space_from_json(json{{"matrix", nullptr}, {"other", 1}}).has_value());
}

TEST(JobSummary, CountsDistinctSourcesAndTheirRecordedSizes) {
  const std::string root = vl::canonical_or_given(vltest::fresh_dir("job-summary"));
  const std::string job = root + "/Beach";
  // Clips are counted by distinct source: a, b, c and d make 4, with the empty path and the
  // non-object skipped. /a.mov's size is added once, and /c.mov counts as a clip despite its
  // negative size.
  json rows = json::array({{{"file", "/a.mov"}, {"sizeBytes", 1000}}, {{"file", "/a.mov"}, {"sizeBytes", 1000}},
                           {{"file", "/a.mov"}, {"sizeBytes", 1000}}, {{"file", "/b.mov"}, {"sizeBytes", 1.5e9}},
                           {{"file", "/c.mov"}, {"sizeBytes", -1}}, {{"file", ""}}, "x",
                           {{"file", "/d.mov"}, {"sizeBytes", 18446744073709551615ull}}});
  touch(job + "/data/session.json", json{{"rows", rows}}.dump());
  auto summary = vl::job_summary_task(job + "/data/session.json");
  ASSERT_TRUE(summary.ok()) << summary.error();
  // The total stops at the largest 64-bit value; wrapping would turn 1000 plus that maximum into
  // 999. Comparing the dumped text also fixes the key order, since sorted keys would put clipCount
  // before name.
  EXPECT_EQ(summary->dump(), R"({"name":"Beach","clipCount":4,"sourceBytes":18446744073709551615})");

  // A manifest alone is counted by its moments' sources.
  const std::string manifest_job = root + "/Manifest";
  // The report makes the folder a recognised job without giving it a session, so the count has to
  // come from the manifest, which needs no format key here.
  touch(manifest_job + "/data/report.csv", "x");
  touch(manifest_job + "/M.vlmoments", json{{"moments", json::array({{{"source", "/x.mov"}, {"sizeBytes", 5}}})}}.dump());
  EXPECT_EQ(vl::job_summary_task(manifest_job)->dump(), R"({"name":"Manifest","clipCount":1,"sourceBytes":5})");

  // Two manifests and none recorded: the lookup's message, although a session exists.
  touch(job + "/One.vlmoments");
  touch(job + "/Two.vlmoments");
  auto several = vl::job_summary_task(job);
  EXPECT_FALSE(several.ok());
  // Both manifests have to go, or the checks below would stop at the same ambiguity before
  // reaching the session.
  fs::remove(job + "/Two.vlmoments");
  fs::remove(job + "/One.vlmoments");

  // Over 16 MiB by its size: zeros without reading.
  touch(job + "/data/session.json", std::string(17 * 1024 * 1024, ' '));
  EXPECT_EQ(vl::job_summary_task(job)->dump(), R"({"name":"Beach","clipCount":0,"sourceBytes":0})");
  touch(job + "/data/session.json", "{nope");
  EXPECT_TRUE(vl::job_summary_task(job).error().starts_with("Cannot read saved job summary: "));
  EXPECT_EQ(vl::job_summary_task(root + "/nothing").error(), "Session path no longer exists.");
  // The root exists and holds jobs but is not one itself, which gets a different message from a
  // path that is missing.
  EXPECT_EQ(vl::job_summary_task(root).error(), "That path is not a recognised Velloran job.");
  const std::string empty_job = root + "/Empty";
  // Recognised as a job through its report alone, so the failure comes from finding nothing to
  // count.
  touch(empty_job + "/data/report.csv", "x");
  EXPECT_EQ(vl::job_summary_task(empty_job).error(), "That job has no readable session or manifest.");
}

}  // namespace
