// Output-session inspection through the test driver: the summary of a saved session in an output
// folder and the proposed fresh output folder for the incoming footage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "app/inspect_output.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// The local stamp "%Y-%m-%d %H%M" and the em dash with one blank on each side.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{4})";
// Holds no character special to a regex, so it can go into a pattern unescaped.
const std::string kDash = " \u2014 ";

// Makes one level only, so the parent must exist. The result of mkdir is ignored, and a folder
// that could not be made shows up in the steps that use it.
std::string make_folder(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
  return path;
}

// An output folder holding data/session.json with the given text.
std::string output_with_session(const std::string& label, const std::string& text) {
  std::string out = vltest::fresh_dir(label);
  make_folder(out + "/data");
  vltest::write_file(out + "/data/session.json", text);
  return out;
}

// Expects the command to succeed, then hands back its value. A null value is a valid answer
// meaning there is no session, so callers tell it apart from an object themselves.
json inspect(vltest::Driver& driver, const std::string& output, const json& incoming = json::array()) {
  auto answer = driver.cmd("inspect_output_session", {{"outputPath", output}, {"incomingPaths", incoming}});
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

// Puts a backslash before each character special to a regex, so a path matches literally: "c.mov"
// becomes "c\.mov". In the replacement, $& stands for the matched character.
std::string escape_regex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(InspectOutputSession, NothingToProtectAnswersNull) {
  std::string dir = vltest::fresh_dir("inspect-null");
  make_folder(dir + "/empty");
  vltest::write_file(dir + "/file.txt", "x");
  vltest::Driver driver;
  // Blank text, a missing folder, an empty folder and a plain file are answered with null and not
  // with an error; inspect() checks that the command itself succeeded.
  for (const std::string& output : {std::string("   "), std::string(""), dir + "/missing", dir + "/empty",
                                    dir + "/file.txt", std::string("\t\n")}) {
    EXPECT_EQ(inspect(driver, output), json(nullptr)) << "[" << output << "]";
  }
  // Only the arguments' shapes are errors.
  auto bad = driver.cmd("inspect_output_session", {{"outputPath", 5}, {"incomingPaths", json::array()}});
  EXPECT_FALSE(bad.ok);
}

TEST(InspectOutputSession, SummarisesTheSavedSession) {
  // Traced by row: "a", "a" again, then an empty clip that falls back to the file's last name, "a"
  // once more. Next come "b.mov" from the file alone and "c". The number and the bare string give
  // no name. That makes 7 moments but 3 distinct clips, in order of first appearance.
  const json rows = {{{"clip", "a"}, {"file", "/f/a.mov"}},
                     {{"clip", "a"}},
                     {{"clip", ""}, {"file", "/f/a"}},
                     {{"file", "/f/b.mov"}},
                     {{"clip", "c"}},
                     {{"clip", 5}},
                     "not a row"};
  std::string out = output_with_session("inspect-summary", json{{"savedAt", "2025-03-07T14:05:00Z"}, {"rows", rows}}.dump());
  // Asking through a link shows that the answer names the real folder: both sessionPath and
  // folderName below are those of the link's target.
  ASSERT_EQ(::symlink(out.c_str(), (out + "-link").c_str()), 0);
  vltest::Driver driver;
  json answer = inspect(driver, out + "-link");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  // The members keep this order (the driver's answer is read back sorted, so ask directly).
  std::vector<std::string> keys;
  const auto direct = vl::inspect_output_folder(out, {}, 0);
  for (const auto& [key, value] : direct.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionPath", "folderName", "savedAt", "momentCount", "clipCount",
                                            "clipNames", "proposedOutputPath"}));
  EXPECT_EQ(answer["sessionPath"], out + "/data/session.json");
  EXPECT_EQ(answer["folderName"], out.substr(out.rfind('/') + 1));
  EXPECT_EQ(answer["savedAt"], "2025-03-07T14:05:00Z");
  EXPECT_EQ(answer["momentCount"], 7);
  EXPECT_EQ(answer["clipCount"], 3);
  EXPECT_EQ(answer["clipNames"], json({"a", "b.mov", "c"}));
  // Without incoming footage the proposal is a bare name with no folder in front, such as
  // "Velloran Output — 2025-03-07 1405".
  EXPECT_TRUE(std::regex_match(answer["proposedOutputPath"].get<std::string>(), std::regex("Velloran Output" + kDash + kStamp)))
      << answer["proposedOutputPath"];
}

TEST(InspectOutputSession, TheFiveRowsOfTheIssue) {
  // Three rows share clip "a", so five moments make three clips. The session has no time of
  // saving, which is answered as null.
  std::string out = output_with_session(
      "inspect-five", json{{"rows", {{{"clip", "a"}}, {{"clip", "a"}}, {{"clip", "a"}}, {{"clip", "b"}}, {{"clip", "c"}}}}}.dump());
  vltest::Driver driver;
  json answer = inspect(driver, out);
  EXPECT_EQ(answer["momentCount"], 5);
  EXPECT_EQ(answer["clipCount"], 3);
  EXPECT_EQ(answer["clipNames"], json({"a", "b", "c"}));
  EXPECT_EQ(answer["savedAt"], json(nullptr));
}

TEST(InspectOutputSession, SummaryFieldsFromOddSessions) {
  // The expected fields of one session text. A null count means there was no list of rows to
  // count, while 0 means the list was there and held nothing to count.
  struct Case {
    const char* name;
    std::string text;
    json saved_at, moments, clips, names;
  };
  const json no_names = json::array();
  // The first time key present decides: savedAt holding 5 gives null even though saved_at holds
  // text. Names stop at three while the count goes on, so four clips give 4 and "1", "2", "3".
  // Files "/" and "/x/.." have no last name to use, so those three rows count as 3 moments and 0
  // clips.
  const std::vector<Case> cases = {
      {"savedAt not a string stops the search", R"({"savedAt":5,"saved_at":"x","rows":[]})", nullptr, 0, 0, no_names},
      {"saved_at when savedAt is missing", R"({"saved_at":"then","timestamp":"later"})", "then", nullptr, nullptr, no_names},
      {"timestamp last", R"({"timestamp":"ts","rows":"x"})", "ts", nullptr, nullptr, no_names},
      {"more than three clips", R"({"rows":[{"clip":"1"},{"clip":"2"},{"clip":"3"},{"clip":"4"}]})", nullptr, 4, 4,
       json({"1", "2", "3"})},
      {"not JSON", "{rows:", nullptr, nullptr, nullptr, no_names},
      {"a list at the top", R"([{"clip":"a"}])", nullptr, nullptr, nullptr, no_names},
      {"rows without names", R"({"rows":[{},{"file":"/"},{"file":"/x/.."}]})", nullptr, 3, 0, no_names},
  };
  vltest::Driver driver;
  for (const auto& c : cases) {
    std::string out = output_with_session("inspect-odd", c.text);
    json answer = inspect(driver, out);
    // Text that cannot be parsed still gives an object: the folder holds a session file, even if
    // nothing can be told about it.
    ASSERT_TRUE(answer.is_object()) << c.name;
    EXPECT_EQ(answer["savedAt"], c.saved_at) << c.name;
    EXPECT_EQ(answer["momentCount"], c.moments) << c.name;
    EXPECT_EQ(answer["clipCount"], c.clips) << c.name;
    EXPECT_EQ(answer["clipNames"], c.names) << c.name;
  }
}

TEST(InspectOutputSession, TooLargeOrUnreadableSessionStillAnswersTheObject) {
  // The 17 million blanks keep the text valid JSON with a savedAt and one named clip, so only its
  // size can explain the null fields expected below.
  std::string big = "{\"savedAt\":\"x\",\"rows\":[" + std::string(17 * 1000 * 1000, ' ') + "{\"clip\":\"a\"}]}";
  std::string out = output_with_session("inspect-big", big);
  // Opening a FIFO for reading normally blocks until a writer appears. The inspection must
  // therefore not wait on it, or this test would hang.
  std::string odd = vltest::fresh_dir("inspect-fifo");
  make_folder(odd + "/data");
  ASSERT_EQ(::mkfifo((odd + "/data/session.json").c_str(), 0600), 0);  // nobody writes into it
  // The session file may also lie directly in the output folder under this other name, without a
  // data folder.
  std::string legacy = vltest::fresh_dir("inspect-legacy");
  vltest::write_file(legacy + "/Velloran_session.json", R"({"rows":[{"clip":"old"}]})");
  vltest::Driver driver;

  json answer = inspect(driver, out);
  ASSERT_TRUE(answer.is_object());
  // savedAt stands at the very start of the big file, so null here shows that no leading part of
  // it is used.
  EXPECT_EQ(answer["savedAt"], json(nullptr));
  EXPECT_EQ(answer["momentCount"], json(nullptr));
  EXPECT_EQ(answer["clipCount"], json(nullptr));
  EXPECT_EQ(answer["clipNames"], json::array());

  // A session file that is not a regular file is not a session.
  EXPECT_EQ(inspect(driver, odd), json(nullptr));

  json old = inspect(driver, legacy);
  EXPECT_EQ(old["sessionPath"], legacy + "/Velloran_session.json");
  EXPECT_EQ(old["clipNames"], json({"old"}));
}

TEST(InspectOutputSession, ProposedOutputFolders) {
  // The session has no rows because it matters only for getting an object back; the cases vary the
  // incoming paths alone.
  std::string out = output_with_session("inspect-proposed", R"({"rows":[]})");
  std::string shoot = vltest::fresh_dir("inspect-shoot");
  make_folder(shoot + "/A");
  make_folder(shoot + "/B");
  vltest::write_file(shoot + "/B/c.mov", "x");
  // A folder named like a system one, to show that it does not lend its name to the proposal.
  make_folder(shoot + "/users");
  struct Case {
    json incoming;
    std::string pattern;  // before the stamp
  };
  // The name used when the footage offers none of its own. What stands before it in a case is the
  // folder it goes into.
  const std::string fallback = "Velloran Output" + kDash;
  // 100CLIP and 101CLIP share /Volumes/CARD/DCIM, so the proposal stands beside that folder:
  // "/Volumes/CARD/DCIM — Velloran 2025-03-07 1405". Paths sharing only /Volumes, /Users or the
  // root get the general name inside that folder. Relative paths stay relative, a lone file name
  // giving "./".
  const std::vector<Case> cases = {
      {{"/Volumes/CARD/DCIM/100CLIP", "/Volumes/CARD/DCIM/101CLIP"}, "/Volumes/CARD/DCIM" + kDash + "Velloran "},
      {{"/Volumes/CARD/DCIM/100CLIP/C0001.MP4", "/Volumes/CARD/DCIM/101CLIP/C0002.MP4"},
       "/Volumes/CARD/DCIM" + kDash + "Velloran "},
      {{"/Volumes/A/clip.mov", "/Volumes/B/clip.mov"}, "/Volumes/" + fallback},
      {{"/Users/clip.mov"}, "/" + fallback},
      {json::array(), fallback},
      {{"/a.mov", "/b/c.mov"}, "/" + fallback},
      {{"clip.mov"}, "./" + fallback},
      {{"cards/one.mov", "cards/two.mov"}, "cards" + kDash + "Velloran "},
      {{"/"}, "/" + fallback},
      // Real folders count as themselves, files as their folder.
      {{shoot + "/A", shoot + "/B/c.mov"}, shoot + kDash + "Velloran "},
      {{shoot + "/A"}, shoot + "/A" + kDash + "Velloran "},
      {{shoot + "/users"}, shoot + "/" + fallback},
      // No common name: beside the first folder.
      {{shoot + "/A", "/Volumes/X/y.mov"}, shoot + "/" + fallback},
  };
  vltest::Driver driver;
  for (const auto& c : cases) {
    json answer = inspect(driver, out, c.incoming);
    ASSERT_TRUE(answer.is_object()) << c.incoming;
    std::string proposed = answer["proposedOutputPath"].get<std::string>();
    // The match must cover the whole proposal. Only the case's part is escaped, because the stamp
    // is itself a pattern.
    EXPECT_TRUE(std::regex_match(proposed, std::regex(escape_regex(c.pattern) + kStamp)))
        << c.incoming << " → " << proposed;
  }
}

}  // namespace
