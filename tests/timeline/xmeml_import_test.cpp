// The page's timeline import through the test driver: the file rules, the reply and the job it
// joins, the summary line, hostile documents, and a probe that never ends.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/driver.h"
#include "support/fixtures.h"
#include "support/portable_jobs.h"
#include "timeline/xmeml_import.h"

namespace {

using nlohmann::json;

// Drives the import_xmeml command from outside and checks the answer, the job state and the error
// output, with one direct test of the reply and summary helpers. The small builders nest: item
// makes a clip item, document wraps items in a 23.976 sequence, and three_uses refers three times
// to one generated 59.94 clip. Tests that need a job write such a document to a fresh folder,
// start a Driver, send the path with an output folder and then read the runtime or relink state.
// State lives in the Driver, so the order of commands inside a test matters.
std::string clip_5994() {
  return vltest::make_clip("xmeml_5994_600.mov", {"-f", "lavfi", "-i", "testsrc2=r=60000/1001:s=160x90", "-frames:v",
                                                  "600", "-c:v", "mpeg4"});
}

// The source window starts at frame 0 here, so out is also its length. The name doubles as the id,
// and it is the name that the skip details report.
std::string item(const std::string& name, const std::string& file, int start, int out, int duration) {
  return "<clipitem id=\"" + name + "\"><name>" + name + "</name><duration>" + std::to_string(duration) +
         "</duration><start>" + std::to_string(start) + "</start><in>0</in><out>" + std::to_string(out) +
         "</out>" + file + "</clipitem>";
}

std::string document(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\"><sequence><name>Cut"
         "</name><rate><timebase>24</timebase><ntsc>TRUE</ntsc></rate><media><video><track>" +
         items + "</track></video></media></sequence></xmeml>\n";
}

// Conformed, real-time and ambiguous uses of the 59.94 clip.
std::string three_uses(const std::string& clip) {
  // The 600 frames last 10.01 s, which is 240 frames at 23.976. A duration of 600 therefore counts
  // source frames (conformed), 240 counts timeline frames (real time), and 400 fits neither. Frame
  // 300 of 600 and frame 120 of 240 are both 5.005 s. Only the first item carries the path; the
  // others find it through the id f1.
  return document(item("Conf", "<file id=\"f1\"><pathurl>file://localhost" + clip + "</pathurl></file>", 0, 300, 600) +
                  item("Real", "<file id=\"f1\"/>", 10, 120, 240) + item("Amb", "<file id=\"f1\"/>", 20, 120, 400));
}

// The reply's keys in their order, and the summary line with its em dashes.
TEST(XmemlImport, ReplyOrderAndSummaryLine) {
  vl::XmemlImport result;
  result.source_path = "/x/cut.xml";
  result.sequence_name = "Cut";
  result.output_dir = "/out";
  // The two clips differ in their letter and in the real_time flag, which is what the summary line
  // counts as conformed or real-time.
  result.clips.push_back({"/m/A.mov", "A.mov", "A", "", 10.01, 59.94, 160, 90, 5, 0, 5.005, false, 0, ""});
  result.clips.push_back({"/m/A.mov", "A.mov", "B", "", 10.01, 59.94, 160, 90, 5, 0, 5.005, true, 0, ""});
  result.skipped = 2;
  result.skip_reasons = {{"missing media", 1}, {"ambiguous rate mapping", 1}};
  result.skip_details = {{"A002", "missing media"}, {"A003", "ambiguous rate mapping"}};
  // ordered_json keeps insertion order, whereas plain nlohmann::json sorts its keys and would hide
  // a change of order.
  nlohmann::ordered_json reply = vl::import_reply(result);
  std::string keys;
  for (const auto& [key, value] : reply.items()) keys += key + ",";
  EXPECT_EQ(keys, "sourcePath,sequenceName,outputDir,clips,skipped,skipReasons,skipDetails,");
  std::string clip_keys;
  for (const auto& [key, value] : reply["clips"][0].items()) clip_keys += key + ",";
  EXPECT_EQ(clip_keys, "file,clip,moment,relativeDir,duration,fps,width,height,bytes,inS,outS,timelineFps,");
  EXPECT_TRUE(reply["clips"][0]["timelineFps"].is_null());
  // The reasons come out sorted by text although "missing media" was put in first, while the skip
  // details keep the order in which they were added.
  EXPECT_EQ(reply["skipReasons"].dump(), R"({"ambiguous rate mapping":1,"missing media":1})");
  EXPECT_EQ(vl::import_summary_line(result),
            "FCP7 XML import: 2 clips loaded (1 conformed, 1 real-time), 2 skipped (A002 \u2014 missing media; A003 "
            "\u2014 ambiguous rate mapping)");
  // With no details left the brackets stay, empty, instead of being dropped.
  result.skip_details.clear();
  result.skipped = 0;
  EXPECT_EQ(vl::import_summary_line(result), "FCP7 XML import: 2 clips loaded (1 conformed, 1 real-time), 0 skipped ()");
}

TEST(XmemlImport, FileRules) {
  const std::string dir = vltest::fresh_dir("import-rules");
  // The media path does not exist, so an accepted document yields exactly one skip and no clip.
  // The cases can then test the file rules without real media.
  const std::string skipped_only = document(item("A002", "<file id=\"f\"><pathurl>/nowhere/a.mov</pathurl></file>", 0, 10, 10));
  vltest::write_file(dir + "/Timeline.XML", skipped_only);
  vltest::write_file(dir + "/Timeline.xml.bak", skipped_only);
  vltest::write_file(dir + "/Timeline", skipped_only);
  ::mkdir((dir + "/x.xml").c_str(), 0755);
  vltest::write_file(dir + "/v6.xml", "<xmeml version=\"6\"/>");
  // The byte 0xE9 followed by "<" is not valid UTF-8. The "<" also ends the hex escape in the C++
  // literal, since it is not a hex digit.
  vltest::write_file(dir + "/latin1.xml", "<xmeml version=\"4\"><name>caf\xe9</name></xmeml>");
  // Exactly 64 MiB is read; one byte more is refused before reading.
  std::string big = skipped_only;
  // Spaces after the root element are legal XML, so the padded file still parses and only its size
  // differs from the plain one.
  big += std::string(67108864 - big.size(), ' ');
  vltest::write_file(dir + "/exact.xml", big);
  vltest::write_file(dir + "/over.xml", big + " ");

  // One driver serves all the cases, so the state check at the end covers every file together.
  vltest::Driver driver;
  struct Case {
    std::string file, error;  // empty error: answered with the skips
  };
  // Timeline.XML shows that the extension is matched without regard to case. The name alone is not
  // enough: x.xml is a directory, and gone.xml is never created.
  const Case cases[] = {
      {"Timeline.XML", ""},
      {"exact.xml", ""},
      {"over.xml", "This XML is too large to import safely (64 MB maximum)."},
      {"Timeline.xml.bak", "Choose an FCP7 .xml sequence exported by Premiere."},
      {"Timeline", "Choose an FCP7 .xml sequence exported by Premiere."},
      {"x.xml", "The XML import path is not a file."},
      {"gone.xml", "XML import no longer exists."},
      {"v6.xml", "FCP7 xmeml version 6 is not supported; export version 4 or 5."},
      {"latin1.xml", "Cannot read XML: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto answer = driver.cmd("import_xmeml", {{"path", dir + "/" + c.file}, {"outputDir", nullptr}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok) << c.file << ": " << answer.error;
      // A null output folder comes back as an empty string, not as null.
      EXPECT_EQ(answer.value["outputDir"], "") << c.file;
      EXPECT_EQ(answer.value["clips"], json::array()) << c.file;
      EXPECT_EQ(answer.value["skipped"], 1) << c.file;
      EXPECT_EQ(answer.value["skipDetails"], json::parse(R"([{"clip":"A002","reason":"missing media"}])"));
    } else {
      EXPECT_FALSE(answer.ok) << c.file;
      EXPECT_EQ(answer.error, c.error) << c.file;
    }
  }
  // All skipped: no state changes and no summary line.
  auto state = driver.fn("runtime_get", {{"fields", {"output_folder", "working_list"}}});
  EXPECT_EQ(state.value["output_folder"], nullptr);
  EXPECT_EQ(state.value["working_list"], json::array());
  EXPECT_EQ(driver.err().find("FCP7 XML import"), std::string::npos);
}

TEST(XmemlImport, ClipsJoinTheJobAndTheSummaryLine) {
  const std::string clip = clip_5994();
  const std::string dir = vltest::fresh_dir("import-5994");
  const std::string output = vltest::fresh_dir("import-5994-out");
  const std::string other_output = vltest::fresh_dir("import-5994-other");
  vltest::write_file(dir + "/cut.xml", three_uses(clip));
  vltest::Driver driver;
  auto answer = driver.cmd("import_xmeml", {{"path", dir + "/cut.xml"}, {"outputDir", output}});
  ASSERT_TRUE(answer.ok) << answer.error;
  const json& r = answer.value;
  EXPECT_EQ(r["sourcePath"], dir + "/cut.xml");
  EXPECT_EQ(r["sequenceName"], "Cut");
  EXPECT_EQ(r["outputDir"], output);
  // The third use, Amb, has a duration that fits neither rate reading, so it appears among the
  // skips and takes no letter.
  ASSERT_EQ(r["clips"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json& c = r["clips"][i];
    EXPECT_EQ(c["file"], clip);
    EXPECT_EQ(c["moment"], i == 0 ? "A" : "B");
    // This compares exactly, so the rate has to reach the reply as the full double for 60000/1001
    // and not as a rounded 59.94.
    EXPECT_EQ(c["fps"].get<double>(), 59.94005994005994);
    EXPECT_NEAR(c["duration"].get<double>(), 10.01, 1e-9);
    EXPECT_NEAR(c["outS"].get<double>(), 5.005, 1e-9);
    EXPECT_EQ(c["width"], 160);
    EXPECT_GT(c["bytes"].get<uint64_t>(), 0u);
  }
  EXPECT_EQ(r["skipReasons"], json::parse(R"({"ambiguous rate mapping":1})"));
  // The summary goes to the error output and not into the answer, so the test waits for it there.
  EXPECT_TRUE(driver.wait_err(
      "FCP7 XML import: 2 clips loaded (1 conformed, 1 real-time), 1 skipped (Amb \u2014 ambiguous rate mapping)\n"));

  // A second import keeps the chosen output folder and adds each file once.
  auto again = driver.cmd("import_xmeml", {{"path", dir + "/cut.xml"}, {"outputDir", other_output}});
  ASSERT_TRUE(again.ok) << again.error;
  // The reply names the folder in force, not the one just requested, so a caller has to read
  // outputDir back.
  EXPECT_EQ(again.value["outputDir"], output);
  auto state = driver.fn("runtime_get", {{"fields", {"output_folder", "job_folders", "working_list",
                                                     "generated_media_roots", "working_list_order"}}});
  EXPECT_EQ(state.value["output_folder"], output);
  EXPECT_EQ(state.value["job_folders"], json::array({output}));
  // Two imports with two usable clips each still leave one entry, because the working list holds
  // files and not moments.
  EXPECT_EQ(state.value["working_list"], json::array({clip}));
  EXPECT_EQ(state.value["generated_media_roots"], json::array({output}));
  EXPECT_EQ(state.value["working_list_order"], json::array({json::array({clip, ""})}));
  EXPECT_TRUE(vltest::file_exists(output + "/data"));
  EXPECT_TRUE(vltest::file_exists(output + "/Ramps"));
  // The folder that was passed but not taken must not receive the job's subfolders either.
  EXPECT_FALSE(vltest::file_exists(other_output + "/data"));
}

// A shared job that this process has not opened goes through the portability gate first: debris
// of an old working copy refuses the import with the gate's sentence; without it the job's relink
// state is registered and the clips join the job.
TEST(XmemlImport, SharedJobIsCheckedByTheGateFirst) {
  const std::string clip = clip_5994();
  const std::string dir = vltest::fresh_dir("import-shared");
  auto j = vltest::make_portable_job("import-shared");
  std::filesystem::create_directories(j.root + "/Job copy");
  vltest::write_file(j.root + "/Job copy/.velloran-portable-copy.json", "{}");
  vltest::write_file(dir + "/cut.xml", three_uses(clip));
  vltest::Driver driver;
  // This has to come before the import, since it puts the job's path on the driver's placeholder
  // list; the relink state read at the end reports the job as shared.
  ASSERT_TRUE(driver.fn("set_placeholder_paths", {{"paths", {j.job}}}).ok);

  auto refused = driver.cmd("import_xmeml", {{"path", dir + "/cut.xml"}, {"outputDir", j.job}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Shared/cloud job not opened: historical Velloran working-copy or transaction debris was "
                           "found (" + j.root + "/Job copy). Copy the job to a local folder and reopen it to "
                           "quarantine/migrate these artifacts, then replace the shared copy only after reviewing "
                           "the recovered job.");

  // The same driver is used again, so this also shows that a refusal is not remembered once the
  // debris is gone.
  std::filesystem::remove_all(j.root + "/Job copy");
  auto answer = driver.cmd("import_xmeml", {{"path", dir + "/cut.xml"}, {"outputDir", j.job}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["clips"].size(), 2u);
  // The relink state can be read without a separate call to open the job, so the import itself
  // must have registered it.
  auto state = driver.fn("relink_state", {{"job", j.job}});
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.value["root"], j.job);
  EXPECT_EQ(state.value["shared"], true);
  EXPECT_FALSE(state.value["identity"].get<std::string>().empty());
}

TEST(XmemlImport, ExternalEntityIsNeverRead) {
  const std::string dir = vltest::fresh_dir("import-xxe");
  vltest::write_file(dir + "/secret.txt", "TOP-SECRET-CONTENT");
  vltest::write_file(dir + "/xxe.xml", "<?xml version=\"1.0\"?><!DOCTYPE xmeml [<!ENTITY leak SYSTEM \"file://" + dir +
                                           "/secret.txt\">]><xmeml version=\"4\"><sequence><name>&leak;</name>"
                                           "</sequence></xmeml>");
  vltest::Driver driver;
  auto answer = driver.cmd("import_xmeml", {{"path", dir + "/xxe.xml"}, {"outputDir", nullptr}});
  ASSERT_FALSE(answer.ok);
  // rfind with position 0 tests for a prefix. The reference itself is refused, and the two checks
  // below make sure the file's text reaches neither the answer nor the error output.
  EXPECT_EQ(answer.error.rfind("invalid XML entity: ", 0), 0u) << answer.error;
  EXPECT_EQ(answer.error.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(driver.err().find("TOP-SECRET"), std::string::npos);
}

// A .mov that is really an ffconcat list naming a FIFO makes vl-probe wait forever: the import
// runs on the blocking pool, later commands are answered meanwhile, and the deadline turns the
// run into "media probe failed".
TEST(XmemlImport, ProbeThatNeverEndsMeetsItsDeadline) {
  const std::string dir = vltest::fresh_dir("import-fifo");
  // Opening a FIFO for reading blocks until something opens it for writing, and this test never
  // does.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  vltest::write_file(dir + "/trap.mov", "ffconcat version 1.0\nfile pipe\n");
  vltest::write_file(dir + "/fifo.xml",
                     document(item("Trap", "<file id=\"t\"><pathurl>file://" + dir + "/trap.mov</pathurl></file>", 0, 10, 10)));
  vltest::Driver driver;
  // Sent as a raw line because the test must go on while the import is still running. The id is
  // what later tells its answer from the others.
  driver.send_line(json{{"id", "fifo-import"}, {"cmd", "import_xmeml"},
                        {"args", {{"path", dir + "/fifo.xml"}, {"outputDir", nullptr}}}}
                       .dump());
  // Looks through the answers received so far without waiting, and returns nothing until the
  // import's line has arrived.
  auto imported = [&]() -> std::optional<json> {
    for (const auto& line : driver.answers())
      if (line["id"] == "fifo-import") return line;
    return std::nullopt;
  };
  auto other = driver.cmd("engine_capacity");
  EXPECT_TRUE(other.ok) << other.error;
  // If the import had already ended, the command above would prove nothing about being answered
  // meanwhile.
  EXPECT_FALSE(imported().has_value()) << "the import answered before the probe deadline";
  std::optional<json> line;
  // The condition also stores the answer, so the loop ends on the first one found. At most 1,500
  // rounds of 100 ms give it about 150 s.
  for (int i = 0; i < 1500 && !(line = imported()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(line->contains("reply")) << line->dump();
  // A probe that runs out of time costs only its own clip item: the command still succeeds and
  // lists the skip.
  EXPECT_EQ((*line)["reply"]["skipDetails"], json::parse(R"([{"clip":"Trap","reason":"media probe failed"}])"));
}

}  // namespace
