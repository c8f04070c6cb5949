// Correction notes and ground-truth records through the test driver, on a real job folder and
// real source files.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "previews/preview_fixtures.h"
#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs record_note and record_ground_truth through the test driver and compares the JSONL files
// they append under the job's data folder. Each test starts from a NotesJob, which puts a job
// folder and a Footage folder under one fresh root and registers both as the loaded job, because
// the commands refuse a folder or source outside it. Expected media ids come from the driver's own
// fingerprint lookup, so no hash is fixed in the tests. A notes file that does not exist reads as
// an empty list, so a missing file shows up as a failed comparison.
std::vector<std::string> lines_of_notes(const std::string& path) {
  if (!fs::exists(path)) return {};
  return vltest::split_lines(vltest::read_file(path));
}

// A loaded job with two sources (A.mp4, B.mp4) and a folder source that cannot be fingerprinted.
struct NotesJob {
  vltest::Driver driver;
  // Canonical, because the tests compare whole lines holding these paths; a link in the temporary
  // folder's path would otherwise make the text differ. out is built from root, so it has to be
  // declared after it.
  std::string root = vl::canonical_or_given(vltest::fresh_dir("notes"));
  std::string out = root + "/Job";
  std::string a, b, unreadable;
  // Tests that need portable paths pass an empty env instead of the default. A job_parent of
  // "Dropbox" moves the job to root/Dropbox/Job while the footage stays in root/Footage.
  explicit NotesJob(std::vector<std::string> env = {"VL_PORTABLE_PATHS=off"}, const std::string& job_parent = "")
      : driver(vltest::DriverOptions{.env = std::move(env)}) {
    if (!job_parent.empty()) out = root + "/" + job_parent + "/Job";
    fs::create_directories(out);
    a = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
    b = pvtest::copy_clip(pvtest::clip_with_audio(), root + "/Footage", "B.mp4");
    // A directory with a clip's name: it passes the check that the source exists, but has no bytes
    // to hash.
    unreadable = root + "/Footage/Folder.mov";
    fs::create_directories(unreadable);
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(driver.fn("set_loaded_job", {{"outputDir", out}, {"workingList", {a, b, unreadable}},
                                             {"generatedMedia", json::array({out})}}).ok);
  }
  std::string mid(const std::string& file) {
    auto answer = driver.fn("fingerprint_cache_lookup", {{"path", file}});
    EXPECT_TRUE(answer.ok) << answer.error;
    // The lookup may answer with an object or with the bare fingerprint text; both are accepted.
    return answer.value.is_object() ? answer.value.value("fingerprint", std::string()) : answer.value.get<std::string>();
  }
  std::string data(const char* name) const { return out + "/data/" + name; }
};

TEST(CorrectionNotes, LinesAreSortedCompactAndStampedWithTheSource) {
  NotesJob job;
  // The page sends its own mid and a set of identity keys with made-up values. Both must not reach
  // the file: mid is replaced and the others are dropped, while tag, which is no identity key, is
  // kept.
  json entry = {{"ts", "2026-01-02T03:04:05.678Z"}, {"note", "too early"}, {"file", job.a}, {"clip", "A"},
                {"moment", "B"}, {"inS", 1.5}, {"outS", 4}, {"engineIn", nullptr}, {"engineOut", 3.25},
                {"mid", "page"}, {"originalSource", "/cards/A.mp4"}, {"fingerprint", "f"}, {"sizeBytes", 1},
                {"fullFingerprintSha256", "h"}, {"durationSeconds", 2}, {"sourceRelative", "x"}, {"tag", "editorial"}};
  auto answer = job.driver.cmd("record_note", {{"outputDir", job.out}, {"entry", entry}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, nullptr);
  const std::string mid = job.mid(job.a);
  ASSERT_EQ(mid.size(), 12u);
  // Identity keys are gone with portable paths off, mid is the core's, keys are in byte order.
  EXPECT_EQ(lines_of_notes(job.data("correction-notes.jsonl")),
            std::vector<std::string>{R"({"clip":"A","engineIn":null,"engineOut":3.25,"file":")" + job.a +
                                     R"(","inS":1.5,"mid":")" + mid +
                                     R"(","moment":"B","note":"too early","outS":4,"tag":"editorial","ts":"2026-01-02T03:04:05.678Z"})"});

  // One line per call; a blank outputDir is the loaded job; plain text goes in unchecked; an
  // unreadable source gets "nomid".
  ASSERT_TRUE(job.driver.cmd("record_note", {{"outputDir", "  "}, {"entry", "just words"}}).ok);
  ASSERT_TRUE(job.driver.cmd("record_note", {{"outputDir", job.out}, {"entry", {{"file", job.unreadable}}}}).ok);
  auto lines = lines_of_notes(job.data("correction-notes.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  // A text entry is written as a JSON string, quotes included, so the file still holds one JSON
  // value per line.
  EXPECT_EQ(lines[1], R"("just words")");
  EXPECT_EQ(lines[2], R"({"file":")" + job.unreadable + R"(","mid":"nomid"})");
}

TEST(CorrectionNotes, RefusalsWriteNothing) {
  NotesJob job;
  // The file really exists, so only its absence from the working list can refuse it.
  std::string stranger = pvtest::copy_clip(pvtest::clip_without_audio(), job.root + "/Elsewhere", "S.mp4");
  struct Case {
    std::string output;
    json entry;
    std::string error;
  };
  // An object without a file gets the same error as a file that is gone. The two folder cases use
  // an entry that would pass by itself, so the output folder alone causes the refusal; Job2 also
  // begins with the text of the loaded Job, which must not count as a match.
  const std::vector<Case> cases = {
      {job.out, {{"file", stranger}}, "Source is not part of the current working list."},
      {job.out, {{"note", "no file"}}, "Source no longer exists."},
      {job.out, {{"file", job.root + "/Footage/gone.mp4"}}, "Source no longer exists."},
      {job.root + "/Footage", {{"file", job.a}}, "Output folder is not part of the current job."},
      {job.root + "/Job2", "text", "Output folder is not part of the current job."},
  };
  for (const auto& c : cases) {
    for (const char* command : {"record_note", "record_ground_truth"}) {
      EXPECT_EQ(job.driver.cmd(command, {{"outputDir", c.output}, {"entry", c.entry}}).error, c.error) << command;
    }
  }
  EXPECT_FALSE(fs::exists(job.data("correction-notes.jsonl")));
  EXPECT_FALSE(fs::exists(job.data("ground-truth.jsonl")));
  EXPECT_FALSE(fs::exists(job.data("engine-anchors.jsonl")));
  // With no job loaded, a blank outputDir has nothing to fall back on.
  ASSERT_TRUE(job.driver.fn("set_loaded_job", {{"outputDir", nullptr}, {"workingList", json::array()},
                                               {"generatedMedia", json::array()}}).ok);
  EXPECT_EQ(job.driver.cmd("record_note", {{"outputDir", ""}, {"entry", "x"}}).error, "No output folder known.");
}

TEST(CorrectionNotes, SharedJobsAnswerNullAndWriteNothing) {
  // With no override in the environment, a job below a folder named Dropbox is treated as shared:
  // the commands succeed but answer null.
  NotesJob job(std::vector<std::string>{}, "Dropbox");
  for (const char* command : {"record_note", "record_ground_truth"}) {
    auto answer = job.driver.cmd(command, {{"outputDir", job.out}, {"entry", {{"file", job.a}, {"moment", "A"}}}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, nullptr);
  }
  // Not even the data folder is created.
  EXPECT_FALSE(fs::exists(job.out + "/data"));
}

TEST(CorrectionNotes, PortablePathsFillTheSourceIdentity) {
  NotesJob job(std::vector<std::string>{});
  ASSERT_TRUE(job.driver.cmd("record_note", {{"outputDir", job.out}, {"entry", {{"file", job.a}, {"srcDuration", 2}}}}).ok);
  auto line = json::parse(lines_of_notes(job.data("correction-notes.jsonl")).at(0));
  // The stored fingerprint is the same id the lookup returns.
  EXPECT_EQ(line["fingerprint"], job.mid(job.a));
  EXPECT_EQ(line["sizeBytes"], fs::file_size(job.a));
  // Relative to the job folder: from root/Job, the clip root/Footage/A.mp4 is one level up and
  // then down.
  EXPECT_EQ(line["sourceRelative"], "../Footage/A.mp4");
  EXPECT_EQ(line["originalSource"], job.a);
}

TEST(GroundTruth, OneAnchorPerMomentAndLaterRecordsKeepTheFirst) {
  NotesJob job;
  const std::string mid_a = job.mid(job.a), mid_b = job.mid(job.b);
  // engine_in is json so that a call can pass null; engine_out is a double, so 3 is written as 3.0
  // in the expected lines.
  auto record = [&](const std::string& file, const std::string& moment, json engine_in, double engine_out) {
    json entry = {{"file", file}, {"moment", moment}, {"engineIn", engine_in}, {"engineOut", engine_out},
                  {"userIn", 1}, {"userOut", 2}, {"state", "corrected"}, {"originalSource", file}};
    auto answer = job.driver.cmd("record_ground_truth", {{"outputDir", job.out}, {"entry", entry}});
    EXPECT_TRUE(answer.ok) << answer.error;
  };
  record(job.a, "A", 1.25, 3);
  record(job.a, "A", 2.5, 4);        // re-analysed: the anchor stays the first
  record(job.a, "B", nullptr, 5);    // a null engine point anchors at 0
  record(job.b, "A", 0.5, 1);        // the same label of another source: its own anchor
  // Four records leave three anchors. The key joins mid and moment with a bar, so moment A of two
  // sources gives two keys, and the second record of the first source's A adds no line.
  EXPECT_EQ(lines_of_notes(job.data("engine-anchors.jsonl")),
            (std::vector<std::string>{
                R"({"file":")" + job.a + R"(","in":1.25,"key":")" + mid_a + R"(|A","mid":")" + mid_a + R"(","moment":"A","out":3.0})",
                R"({"file":")" + job.a + R"(","in":0.0,"key":")" + mid_a + R"(|B","mid":")" + mid_a + R"(","moment":"B","out":5.0})",
                R"({"file":")" + job.b + R"(","in":0.5,"key":")" + mid_b + R"(|A","mid":")" + mid_b + R"(","moment":"A","out":1.0})"}));
  auto truth = lines_of_notes(job.data("ground-truth.jsonl"));
  ASSERT_EQ(truth.size(), 4u);
  // The second record keeps its own engine points, 2.5 and 4.0, next to the anchor taken from the
  // first, 1.25 and 3.0. The originalSource sent with it is dropped.
  EXPECT_EQ(truth[1], R"({"anchorIn":1.25,"anchorOut":3.0,"engineIn":2.5,"engineOut":4.0,"file":")" + job.a + R"(","mid":")" +
                          mid_a + R"(","moment":"A","state":"corrected","userIn":1,"userOut":2})");
  EXPECT_EQ(json::parse(truth[2])["anchorIn"], 0.0);
  EXPECT_EQ(json::parse(truth[3])["anchorOut"], 1.0);
}

TEST(GroundTruth, DamagedAnchorLinesAreSkippedAndNonObjectsPassThrough) {
  NotesJob job;
  const std::string mid = job.mid(job.a);
  fs::create_directories(job.out + "/data");
  // All four lines mention the same key. The first two cannot be used, so the third is the first
  // match and the fourth, with 9, must not replace it.
  vltest::write_file(job.data("engine-anchors.jsonl"),
                     "{\"key\":\"" + mid + "|C\",\"in\":\n"            // cut short
                     "[\"" + mid + "|C\"]\r\n"                          // not an object
                     "{\"key\":\"" + mid + "|C\",\"in\":7,\"out\":\"x\"}\r\n"
                     "{\"key\":\"" + mid + "|C\",\"in\":9,\"out\":9}\n");
  const std::string before = vltest::read_file(job.data("engine-anchors.jsonl"));
  ASSERT_TRUE(job.driver.cmd("record_ground_truth", {{"outputDir", job.out},
                                                     {"entry", {{"file", job.a}, {"moment", "C"}, {"engineIn", 1}}}}).ok);
  ASSERT_TRUE(job.driver.cmd("record_ground_truth", {{"outputDir", job.out}, {"entry", json::array({1, "two"})}}).ok);
  // The third line already anchors this key, so nothing is appended, and the damaged lines are
  // left as they were.
  EXPECT_EQ(vltest::read_file(job.data("engine-anchors.jsonl")), before);
  // The in value 7 is read as 7.0, and the out value, which is text, counts as 0.0. The array
  // entry is written as it came, with no mid or anchor added.
  EXPECT_EQ(lines_of_notes(job.data("ground-truth.jsonl")),
            (std::vector<std::string>{R"({"anchorIn":7.0,"anchorOut":0.0,"engineIn":1,"file":")" + job.a + R"(","mid":")" +
                                          mid + R"(","moment":"C"})",
                                      R"([1,"two"])"}));
}

}  // namespace
