// File URLs and the relink rewrite of job-file content.
#include <cmath>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "jobfiles/jobfiles_support.h"
#include "jobfiles/relink_rewrite.h"

namespace {

// Pins the exact text that comes out when live media paths in job files are turned back into
// recorded ones, along with the URL and JSON number helpers. The relink tests fill a
// JobRelinkState map keyed by live path, with targets from recorded(), and compare the whole
// result of relink_job_content byte for byte. Content goes one of three ways: a single JSON value,
// JSON lines, or plain text with the paths replaced in place.
vl::RelinkTarget recorded(std::string path) {
  vl::RelinkTarget t;
  t.recorded_path = std::move(path);
  return t;
}

// Slashes and dot segments stay as they are, and bytes outside ASCII are escaped one at a time, so
// the two bytes of é become %C3%A9.
TEST(FileUrl, EncodesEachComponent) {
  struct Case {
    std::string path, url, localhost;
  } cases[] = {
      {"/Volumes/My Media/clip #1.mov", "file:///Volumes/My%20Media/clip%20%231.mov",
       "file://localhost/Volumes/My%20Media/clip%20%231.mov"},
      {"/", "file:///", "file://localhost/"},
      {"/a/100%/b?c{d}`e<f>\"g", "file:///a/100%25/b%3Fc%7Bd%7D%60e%3Cf%3E%22g",
       "file://localhost/a/100%25/b%3Fc%7Bd%7D%60e%3Cf%3E%22g"},
      {"/caf\xC3\xA9/x\x7F", "file:///caf%C3%A9/x%7F", "file://localhost/caf%C3%A9/x%7F"},
      {"/a/../b", "file:///a/../b", "file://localhost/a/../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vl::file_url_from_path(c.path).value_or("none"), c.url) << c.path;
    EXPECT_EQ(vl::file_url_for_path(c.path), c.localhost) << c.path;
  }
  // The two helpers part ways on a relative path: this one gives no URL, the other hands the path
  // back unchanged.
  EXPECT_FALSE(vl::file_url_from_path("clips/x.mov"));
  EXPECT_EQ(vl::file_url_for_path("clips/x.mov"), "clips/x.mov");
}

TEST(JsonText, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{25.0, "25.0"}, {1e-7, "1e-7"}, {0.001, "0.001"}, {-2.5, "-2.5"},
               {1e16, "1e16"}, {123456.75, "123456.75"}, {0.1 + 0.2, "0.30000000000000004"}};
  // Whole doubles keep ".0" so they read back as floating point, and 0.1 + 0.2 needs all 17 digits
  // to round-trip.
  for (const auto& c : cases) EXPECT_EQ(vl::json_number_text(c.value), c.text);
  EXPECT_EQ(vl::json_number_text(std::nan("")), "null");
  EXPECT_EQ(vl::compact_json(nlohmann::json::parse(R"({"b":[1,2.0,"x"],"a":{"\u00e9":null}})")),
            "{\"a\":{\"\xC3\xA9\":null},\"b\":[1,2.0,\"x\"]}");
}

TEST(RelinkRewrite, EmptyMapLeavesBytesAlone) {
  std::string pretty = "{\n  \"file\": \"/live/a.mov\"\n}\n";
  EXPECT_EQ(vl::relink_job_content(pretty, {}), pretty);
}

TEST(RelinkRewrite, JsonValueComesOutCompactWithRecordedIdentity) {
  vl::JobRelinkState state;
  auto t = recorded("/rec/a.mov");
  t.fingerprint = "fp";
  state.map["/live/a.mov"] = t;
  std::string in = "{\n  \"b\": 1,\n  \"a\": {\"file\": \"/live/a.mov\", \"sizeBytes\": 9, \"fingerprint\": \"old\"}\n}\n";
  // The target has no size, so the stale sizeBytes is dropped rather than kept beside the new
  // fingerprint.
  EXPECT_EQ(vl::relink_job_content(in, state), "{\"a\":{\"file\":\"/rec/a.mov\",\"fingerprint\":\"fp\"},\"b\":1}\n");
  // Without a final line feed none is added.
  EXPECT_EQ(vl::relink_job_content("[{\"source\":\"/x\"}]", state), "[{\"source\":\"/x\"}]");
}

TEST(RelinkRewrite, FileKeyWinsOverSourceAndNonFiniteDurationIsNull) {
  vl::JobRelinkState state;
  auto a = recorded("/rec/a.mov");
  a.duration_seconds = INFINITY;
  a.size_bytes = 5;
  state.map["/live/a.mov"] = a;
  state.map["/live/b.mov"] = recorded("/rec/b.mov");
  // "file" is not in the map, so "source" is tried, and the size and duration of its target are
  // added.
  EXPECT_EQ(vl::relink_job_content(R"({"file":"/elsewhere","source":"/live/a.mov"})", state),
            R"({"durationSeconds":null,"file":"/elsewhere","sizeBytes":5,"source":"/rec/a.mov"})");
  // Once "file" matches, "source" stays untouched although it is a key too.
  EXPECT_EQ(vl::relink_job_content(R"({"file":"/live/b.mov","source":"/live/a.mov"})", state),
            R"({"file":"/rec/b.mov","source":"/live/a.mov"})");
}

TEST(RelinkRewrite, JsonLinesAndTextFallback) {
  vl::JobRelinkState state;
  state.map["/a/b"] = recorded("/r/b");
  state.map["/a/b/c"] = recorded("/r/c");
  // CRLF becomes LF, the blank line of spaces is emptied but kept, and a final line feed is added.
  EXPECT_EQ(vl::relink_job_content("{\"file\":\"/a/b\"}\r\n\n  \n{\"n\":1}", state),
            "{\"file\":\"/r/b\"}\n\n\n{\"n\":1}\n");
  // One line that is not JSON: the whole file is text; the longest key wins, URLs too.
  std::string text = "{\"file\":\"/a/b\"}\nplay /a/b/c.mov file:///a/b/c.mov file://localhost/a/b\n";
  EXPECT_EQ(vl::relink_job_content(text, state),
            "{\"file\":\"/r/b\"}\nplay /r/c.mov file:///r/c.mov file://localhost/r/b\n");
  // Invalid UTF-8 text is left as it is.
  std::string binary = "x /a/b \xFF";
  EXPECT_EQ(vl::relink_job_content(binary, state), binary);
}

TEST(RelinkRewrite, LivePathThroughALinkIsFoundInJsonOnly) {
  std::string dir = vltest::fresh_dir("relink-link");
  vltest::write_file(dir + "/real.mov", "x");
  ASSERT_EQ(::symlink((dir + "/real.mov").c_str(), (dir + "/alias.mov").c_str()), 0);
  vl::JobRelinkState state;
  state.map[dir + "/real.mov"] = recorded("/rec/real.mov");
  // The alias matches because the link leads to real.mov, the key in the map; text is compared as
  // written.
  EXPECT_EQ(vl::relink_job_content("{\"file\":\"" + dir + "/alias.mov\"}", state), "{\"file\":\"/rec/real.mov\"}");
  std::string text = "see " + dir + "/alias.mov\nnot json";
  EXPECT_EQ(vl::relink_job_content(text, state), text);
}

}  // namespace
