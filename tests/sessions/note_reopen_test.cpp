// Notes and the job's source identities through the test driver: a why-note and an editorial mark
// record the source's real duration, the job opens again and again with its clip online, a note
// line written with an unknown (zero) duration contradicts nothing, and a relink to the folder
// that holds the file finds it.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/portable_jobs.h"

namespace {

using nlohmann::json;

std::vector<json> lines_of(const std::string& path) {
  std::vector<json> lines;
  std::string text = vltest::read_file(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Opens the job as the app does after a restart; the reply.
json reopen(const std::string& job) {
  vltest::Driver driver;
  auto reply = driver.cmd("reopen_session", {{"path", job}});
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
  return reply.value;
}

void expect_online(const json& reply, const std::string& source, const std::string& when) {
  EXPECT_EQ(reply.value("relinkRequired", true), false) << when << ": " << reply.dump();
  ASSERT_EQ(reply["rows"].size(), 1u) << when;
  EXPECT_EQ(reply["rows"][0]["file"], source) << when;
  EXPECT_EQ(reply["rows"][0]["offline"], false) << when;
  EXPECT_EQ(reply.dump().find("Identity conflict"), std::string::npos) << when << ": " << reply.dump();
}

TEST(NoteReopen, NotesKeepTheClipOnlineThroughReopensAndARelink) {
  vltest::PortableJobOptions options;
  options.manifest = false;
  options.session = false;
  auto made = vltest::make_portable_job("note-reopen", options);
  const std::string job = vl::canonical_or_given(made.job);
  const std::string source = vl::canonical_or_given(made.sources[0]);
  const double duration = 1.0;  // the base clip's length, as the session records it
  json row = vltest::recorded_identity(source, job);
  row.update({{"file", source}, {"clip", "clip0.mov"}, {"moment", "A"}, {"seq", 1}, {"flag", "ok"}, {"inS", 0.2},
              {"outS", 0.6}, {"srcFps", 25}, {"srcDuration", duration}, {"score", 0.5}, {"confident", true}});

  {
    // The job as a batch leaves it: loaded, its rows saved, never reopened.
    vltest::Driver driver;
    ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", {source}}, {"job_folders", {job}},
                                          {"generated_media_roots", {job}}, {"output_folder", job}})
                    .ok);
    auto saved = driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", json::array({row})},
                                                                               {"projectName", "Job"}}}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // A why-note and an editorial mark, as the page sends them (no source duration).
    json note{{"ts", "2026-01-02T03:04:05Z"}, {"clip", "clip0.mov"}, {"file", source}, {"originalSource", source},
              {"moment", "A"}, {"note", "horizon drifts"}, {"inS", 0.2}, {"outS", 0.6}, {"engineIn", 0.1},
              {"engineOut", 0.5}, {"flag", "ok"}, {"preset", "auto"}};
    json mark = note;
    mark["note"] = "[editorial choice]";
    mark["tag"] = "editorial";
    for (const json& entry : {note, mark}) {
      auto recorded = driver.cmd("record_note", {{"outputDir", job}, {"entry", entry}});
      ASSERT_TRUE(recorded.ok) << recorded.error;
    }
    EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
  }
  const std::string notes = job + "/data/correction-notes.jsonl";
  auto lines = lines_of(notes);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_DOUBLE_EQ(line["durationSeconds"].get<double>(), duration) << line.dump();
    EXPECT_EQ(line["sizeBytes"], row["sizeBytes"]);
  }

  expect_online(reopen(job), source, "first open");
  expect_online(reopen(job), source, "second open");
  // A note line written before the duration was recorded says 0: it is no evidence.
  json older = lines[0];
  older["durationSeconds"] = 0.0;
  vltest::write_file(notes, vltest::read_file(notes) + older.dump() + "\n");
  expect_online(reopen(job), source, "third open");

  // A relink to the folder that holds the file brings the clip back.
  vltest::Driver driver;
  ASSERT_TRUE(driver.cmd("reopen_session", {{"path", job}}).ok);
  auto relinked = driver.cmd("relink_session", {{"path", job}, {"searchRoot", made.footage}});
  ASSERT_TRUE(relinked.ok) << relinked.error;
  expect_online(relinked.value, source, "relink");
  EXPECT_TRUE(driver.fn("wait_identity_refresh", {{"timeoutMs", 60000}}).value["idle"].get<bool>());
}

}  // namespace
