// The decisions file: lenient and strict reading, its layout, and the cache of loaded answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "originals/decisions.h"
#include "support/fixtures.h"

namespace {

using Answers = std::map<std::string, vl::FolderAnswer>;

// A path that occurs twice is allowed and the later answer replaces the earlier one, but a known
// field repeated inside one answer is an error. Unknown fields are skipped at any depth and
// missing ones become empty. An answer may also be an array, which must then hold exactly two
// items: the decision, then the folders.
TEST(ParseOriginalsDecisions, LenientWhereAllowedStrictWhereNot) {
  struct Case {
    std::string text;
    std::optional<Answers> expected;  // none: an error
    std::string words;                // part of the error
  };
  const std::vector<Case> cases = {
      {"{}", Answers{}, ""},
      {" {\n \"/a\" : {\"decision\":\"asked\",\"originalsFolders\":[\"/x\",\"/y\"]} }\n",
       Answers{{"/a", {"asked", {"/x", "/y"}}}}, ""},
      {R"({"/a":{"originalsFolders":[]}})", Answers{{"/a", {"", {}}}}, ""},
      {R"({"/a":{"decision":"originals","extra":{"deep":[1,{"x":null}]},"n":5}})", Answers{{"/a", {"originals", {}}}}, ""},
      {R"({"/a":["located",["/o"]]})", Answers{{"/a", {"located", {"/o"}}}}, ""},
      {R"({"/a":{"decision":"asked"},"/a":{"decision":"originals"}})", Answers{{"/a", {"originals", {}}}}, ""},
      {R"({"/a":{"decision":"asked","decision":"originals"}})", std::nullopt, "duplicate field `decision` at line 1"},
      {"{\"/a\":{\"originalsFolders\":[],\n\"originalsFolders\":[]}}", std::nullopt,
       "duplicate field `originalsFolders` at line 2"},
      {R"([{"decision":"asked"}])", std::nullopt, "expected a map"},
      {R"({"/a":{"decision":"asked"}} x)", std::nullopt, "line 1"},
      {R"({"/a":{"decision":"asked"}} {})", std::nullopt, "line 1"},
      {R"({"/a":{"decision":5}})", std::nullopt, "expected a string"},
      {R"({"/a":{"originalsFolders":["/x",3]}})", std::nullopt, "expected a string"},
      {R"({"/a":"asked"})", std::nullopt, "expected struct FolderAnswer"},
      {R"({"/a":["asked"]})", std::nullopt, "invalid length 1"},
      {R"({"/a":["asked",[],1]})", std::nullopt, "invalid length"},
      {"", std::nullopt, "line 1"},
  };
  for (const auto& c : cases) {
    auto parsed = vl::parse_originals_decisions(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // Only a part of the message is compared, but every error must also give a column, whatever
      // its cause.
      EXPECT_NE(parsed.error().find(c.words), std::string::npos) << c.text << " → " << parsed.error();
      EXPECT_NE(parsed.error().find("column"), std::string::npos) << parsed.error();
    }
  }
}

// Paths are sorted by byte value, so "/B" (0x42) comes before "/a" (0x61). The folders inside an
// answer keep their given order: "/é" stays ahead of "/x" although its bytes sort later. An empty
// list stays on one line as [].
TEST(OriginalsDecisionsJson, PrettyByteOrderedWithoutFinalLineFeed) {
  EXPECT_EQ(vl::originals_decisions_json({}), "{}");
  Answers answers{{"/a", {"originals", {}}}, {"/B", {"asked", {"/é", "/x"}}}};
  EXPECT_EQ(vl::originals_decisions_json(answers),
            "{\n  \"/B\": {\n    \"decision\": \"asked\",\n    \"originalsFolders\": [\n      \"/é\",\n      \"/x\"\n"
            "    ]\n  },\n  \"/a\": {\n    \"decision\": \"originals\",\n    \"originalsFolders\": []\n  }\n}");
  // Reading the output back must give equal answers, including the empty folder list.
  auto back = vl::parse_originals_decisions(vl::originals_decisions_json(answers));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, answers);
}

// All steps share one runtime, so their order matters: each read starts from the answers and the
// file key that the previous one left. The key names the file last loaded, and a matching key
// means the disk is not read again.
TEST(ReadOriginalsDecisions, LoadsOncePerJobAndKeepsTheCacheOnFailure) {
  std::string a = vltest::fresh_dir("dec-a");
  std::string b = vltest::fresh_dir("dec-b");
  mkdir((a + "/data").c_str(), 0755);
  mkdir((b + "/data").c_str(), 0755);
  vltest::write_file(a + "/data/originals-decisions.json", R"({"/p":{"decision":"originals"}})");
  vl::OriginalsRuntime runtime;
  ASSERT_TRUE(vl::read_originals_decisions(runtime, a));
  EXPECT_EQ(runtime.folder_answers.at("/p").decision, "originals");
  EXPECT_EQ(runtime.answers_file, a + "/data/originals-decisions.json");

  // The same job (written another way) reads nothing: the changed file is not seen.
  vltest::write_file(a + "/data/originals-decisions.json", R"({"/q":{"decision":"asked"}})");
  // The file now holds only "/q", so finding "/p" proves that the cache answered. The trailing
  // slashes must not produce a different key.
  ASSERT_TRUE(vl::read_originals_decisions(runtime, a + "//"));
  EXPECT_EQ(runtime.folder_answers.count("/p"), 1u);

  // Job B has no file: no answers. Back to A: read again.
  ASSERT_TRUE(vl::read_originals_decisions(runtime, b));
  // A missing file counts as no answers rather than a failure, and the key still moves to job B.
  // That move is why the return to A reads the disk and finds "/q".
  EXPECT_TRUE(runtime.folder_answers.empty());
  EXPECT_EQ(runtime.answers_file, b + "/data/originals-decisions.json");
  ASSERT_TRUE(vl::read_originals_decisions(runtime, a));
  EXPECT_EQ(runtime.folder_answers.count("/q"), 1u);

  // A damaged file of B leaves A's answers and key in place.
  vltest::write_file(b + "/data/originals-decisions.json", "[]");
  // "[]" is valid JSON but not a map. Answers and key must stay together on failure: if only the
  // key moved to B, the next read for B would take A's answers as its own.
  EXPECT_FALSE(vl::read_originals_decisions(runtime, b));
  EXPECT_EQ(runtime.answers_file, a + "/data/originals-decisions.json");
  EXPECT_EQ(runtime.folder_answers.count("/q"), 1u);
}

}  // namespace
