// A job whose deepest file would not fit the system's limits (a whole path over PATH_MAX, one
// name over NAME_MAX): creating it, a batch into it and opening it are refused up front in one
// sentence, before anything of the job is made, instead of failing half-way on a stage file.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/batch_driver.h"
#include "support/batch_fixtures.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A chain of folders below a fresh one whose path is `length` bytes long.
std::string deep_folder(const std::string& label, size_t length) {
  std::string path = vl::canonical_or_given(vltest::fresh_dir(label));
  while (path.size() < length) {
    // Each name costs its bytes and a separator; names of up to 200 bytes, the last one making
    // the length exact (and never left with room for an empty name).
    const size_t room = length - path.size();
    const size_t name = room <= 201 ? room - 1 : room - 201 < 2 ? 150 : 200;
    path += "/" + std::string(name, 'd');
    fs::create_directory(path);
  }
  return path;
}

// The end of a long path as the sentences show it: an ellipsis and its last 60 bytes.
std::string shown(const std::string& folder) { return "\u2026" + folder.substr(folder.size() - 60); }

bool begins_and_ends(const std::string& text, const std::string& head, const std::string& tail) {
  return text.rfind(head, 0) == 0 && text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string kTooDeep = " lies too deep on its disk: the job's deepest file would have a path of ";
const std::string kTooDeepEnd = " bytes, more than the 4095 the system allows; choose a folder nearer the top of the disk.";

TEST(LongPaths, AJobTooDeepForItsFilesIsRefusedUpFront) {
  const vltest::BatchFootage footage = vltest::make_batch_footage("long-path-footage");
  vltest::Driver driver;

  // A new project whose folder would be 4,048 bytes long.
  const std::string parent = deep_folder("long-path-parent", 4044);
  const std::string project = parent + "/Job";
  ASSERT_EQ(project.size(), 4048u);
  auto created = driver.cmd("create_project", {{"parentFolder", parent}, {"projectName", "Job"}});
  EXPECT_FALSE(created.ok);
  EXPECT_TRUE(begins_and_ends(created.error, "The job folder " + shown(project) + kTooDeep, kTooDeepEnd))
      << created.error;
  EXPECT_FALSE(fs::exists(project));

  // A batch into a folder of 4,048 bytes.
  const std::string out = deep_folder("long-path-out", 4048);
  auto started = driver.cmd("start_batch", {{"paths", {footage.other_mov}},
                                            {"settings", {{"outputMode", "xml"}, {"workers", 1}, {"outputDir", out}}}});
  EXPECT_FALSE(started.ok);
  EXPECT_TRUE(begins_and_ends(started.error, "The job folder " + shown(out) + kTooDeep, kTooDeepEnd)) << started.error;
  EXPECT_TRUE(driver.events("batch-state").empty());
  EXPECT_TRUE(fs::is_empty(out)) << "the batch made something in the folder";

  // A saved job that lies that deep (moved there, say).
  const std::string job = deep_folder("long-path-job", 4048);
  fs::create_directories(job + "/data");
  vltest::write_file(job + "/data/session.json", json{{"rows", json::array()}, {"projectName", "Job"}}.dump());
  auto reopened = driver.cmd("reopen_session", {{"path", job}});
  EXPECT_FALSE(reopened.ok);
  EXPECT_TRUE(begins_and_ends(reopened.error, "The job folder " + shown(job) + kTooDeep, kTooDeepEnd))
      << reopened.error;

  // A project name whose exports would get names longer than a name may be.
  const std::string roomy = vl::canonical_or_given(vltest::fresh_dir("long-name-parent"));
  std::string name;
  for (int i = 0; i < 60; ++i) name += "\U0001F600";
  auto named = driver.cmd("create_project", {{"parentFolder", roomy}, {"projectName", name}});
  EXPECT_FALSE(named.ok);
  EXPECT_TRUE(begins_and_ends(named.error, "The job folder " + shown(roomy + "/" + name) + " cannot hold the job's files: the name ",
                              " bytes long, more than the 255 the system allows; choose a shorter name."))
      << named.error;
  EXPECT_TRUE(fs::is_empty(roomy));
}

}  // namespace
