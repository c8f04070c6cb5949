// The app's one bound on JSON nesting: text and values deeper than 256 levels are refused with one
// sentence by the readers of job files and outside input and by the writers, never walked by
// recursion to a crash.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "jobfiles/strict_json.h"
#include "core/unicode_text.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

const std::string kTooDeep = "The JSON is nested more than 256 levels deep.";

std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNesting, TextDeeperThanTheBoundIsRefused) {
  struct Case {
    std::string text;
    bool refused;
  };
  std::string objects;
  for (int i = 0; i < 257; ++i) objects += "{\"a\":";
  objects += "1" + std::string(257, '}');
  const Case cases[] = {
      {nested(256), false},
      {nested(257), true},
      {objects, true},
      {"[" + nested(256) + "]", true},
      {nested(200) + nested(200), false},  // siblings do not add up
      {"[\"" + std::string(300, '[') + "\"]", false},          // brackets inside a string
      {"[\"\\\"" + std::string(300, '[') + "\"]", false},      // after an escaped quote
      {std::string(300, ']') + nested(256), false},            // stray closers do not go below zero
      {std::string(100000, '['), true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto error = vl::json_nesting_error(c.text);
    EXPECT_EQ(error.has_value(), c.refused);
    if (error) {
      EXPECT_EQ(*error, kTooDeep);
    }
    auto strict = vl::parse_strict_json(c.text);
    if (c.refused) {
      EXPECT_EQ(strict.error(), kTooDeep);
    }
    EXPECT_EQ(vl::parse_json_or_discarded(c.text).is_discarded(), c.refused || !json::accept(c.text));
  }
}

TEST(JsonNesting, ValuesAreCheckedWithoutRecursionAndWritersStayBounded) {
  // Built from the inside out (the library's parser does not recurse; its copies do).
  json deep = json::parse(nested(100000));
  EXPECT_EQ(vl::json_nesting_error(deep), kTooDeep);
  EXPECT_FALSE(vl::json_nesting_error(json::parse(nested(256))).has_value());
  EXPECT_EQ(vl::json_nesting_error(nlohmann::ordered_json::parse(nested(257))), kTooDeep);
  // A writer handed such a value anyway writes null below the bound instead of recursing on.
  std::string text = vl::compact_json(deep);
  EXPECT_EQ(text, std::string(256, '[') + "null" + std::string(256, ']'));
}

TEST(JsonNesting, ShortQuotesAreValidUtf8AndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {std::string(41, 'x'), std::string(40, 'x') + "\xE2\x80\xA6"},
      {std::string(10 << 20, 'y'), std::string(40, 'y') + "\xE2\x80\xA6"},
      {std::string(40, 'z'), std::string(40, 'z')},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(vl::short_quote(input), quoted);
}

TEST(JsonNesting, DeepJobFilesAreRefusedOnOpen) {
  vltest::Driver driver;
  const std::string job = vltest::fresh_dir("deep-job") + "/Shoot";
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", job + "/data"}).status, 0);
  vltest::write_file(job + "/data/session.json", "{\"rows\":" + nested(30000) + "}");
  vltest::write_file(job + "/Shoot.vlmoments", "{\"clips\":" + nested(30000) + "}");
  for (const char* command : {"reopen_session", "reopen_job_summary"}) {
    SCOPED_TRACE(command);
    auto answer = driver.cmd(command, {{"path", job}});
    EXPECT_FALSE(answer.ok);
    EXPECT_LT(answer.error.size(), 400u);
  }
  EXPECT_TRUE(driver.fn("echo").ok);
}

}  // namespace
