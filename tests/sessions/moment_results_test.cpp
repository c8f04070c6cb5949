// Session rows into moment results: the session order, the clip-by-clip ordering, the field
// fallbacks, the admission rule, the Out moved to the clip's end and its note, Auto choices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobfiles/jobfiles_support.h"
#include "base/files.h"
#include "sessions/moment_results.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// Reduces the ordered rows to their ids, so one comparison checks a whole order. Every row passed
// in needs a string id, because get throws on a missing or non-string one.
std::vector<std::string> order_of(const json& session) {
  std::vector<std::string> out;
  for (const json* row : vl::rows_in_session_order(session)) out.push_back((*row)["id"].get<std::string>());
  return out;
}

// A base row with In at 1 s and Out at 2 s in a 10 s source. The clamp test changes clip and outS
// and leans on that 10 s duration, so changing it here shifts what that test measures.
json good_row(const std::string& file, const std::string& moment) {
  return json{{"file", file}, {"clip", "clip"}, {"moment", moment}, {"flag", "ok"},     {"inS", 1.0},
              {"outS", 2.0},  {"srcFps", 25},   {"srcDuration", 10}, {"score", 0.5}};
}

TEST(SessionOrder, SequenceThenLabelThenPosition) {
  struct Case {
    const char* name;
    json rows;
    std::vector<std::string> order;
  } cases[] = {
      {"missing seq counts its position",
       json::array({{{"id", "none"}}, {{"id", "two"}, {"seq", 2}}, {{"id", "one"}, {"seq", 1}}}),
       {"none", "one", "two"}},
      {"equal seq: shorter label first, empty reads A",
       json::array({{{"id", "AA"}, {"seq", 1}, {"moment", "AA"}},
                    {{"id", "B"}, {"seq", 1}, {"moment", "B"}},
                    {{"id", "empty"}, {"seq", 1}, {"moment", ""}},
                    {{"id", "A"}, {"seq", 1}, {"moment", "A"}}}),
       {"empty", "A", "B", "AA"}},
      {"negative and real sequences",
       json::array({{{"id", "x"}, {"seq", 0.5}}, {{"id", "y"}, {"seq", -3}}, {{"id", "z"}, {"seq", "9"}}}),
       {"y", "x", "z"}},
  };
  // In the equal-seq case a plain string sort would put AA before B; comparing length first gives
  // A, B, AA. The empty label ties with A and wins because its row comes earlier.
  for (const auto& c : cases) EXPECT_EQ(order_of(json{{"rows", c.rows}}), c.order) << c.name;
  // A rows value that is not an array gives an empty order instead of an error.
  EXPECT_TRUE(vl::rows_in_session_order(json{{"rows", "no"}}).empty());
  // Keys are built from trimmed file names: "  /a.mov " becomes "/a.mov". The blank file and the
  // number 3 give no key, and a missing moment becomes an empty string, so four rows leave two
  // keys.
  auto keys = vl::ordered_row_keys(json{{"rows", json::array({{{"file", "  /a.mov "}, {"moment", "B"}},
                                                               {{"file", "   "}},
                                                               {{"file", 3}},
                                                               {{"file", "/b.mov"}}})}});
  EXPECT_EQ(keys, (std::vector<vl::RowKey>{{"/a.mov", "B"}, {"/b.mov", ""}}));
}

TEST(SessionOrder, ResultsStandClipByClip) {
  auto result = [](std::string file, std::string moment) {
    vl::MomentResult r;
    r.file = std::move(file);
    r.moment = std::move(moment);
    return r;
  };
  // Clip c first appears in row 3 but has a row before b's later row: it still follows b.
  std::vector<vl::RowKey> keys{{"/b", "A"}, {"/a", "B"}, {"/c", ""}, {"/b", "B"}, {"/a", "A"}};
  // The results are shuffled on purpose. The keys put the clips in the order /b, /a, /c by first
  // appearance; /x has no key and goes last. Inside /a the keys say B then A, and C, which has no
  // key, follows them. An empty moment matches A in both directions: the result "/b:" takes key /b
  // A, and the result "/c:A" takes the key with the empty moment.
  std::vector<vl::MomentResult> results{result("/x", "A"), result("/c", "A"), result("/a", "A"), result("/b", "B"),
                                        result("/a", "B"), result("/b", ""),  result("/a", "C")};
  std::vector<std::string> got;
  for (const auto& r : vl::index_rows_by_clip_moment(results, keys)) got.push_back(r.file + ":" + r.moment);
  EXPECT_EQ(got, (std::vector<std::string>{"/b:", "/b:B", "/a:B", "/a:A", "/a:C", "/c:A", "/x:A"}));
}

TEST(RebuildResults, FieldsFallBackOnThePreviousResultThenDefaults) {
  // The previous result shares file and moment with the first row only. The second row has the
  // same file but moment B, so it shows what the defaults are when nothing earlier matches.
  vl::MomentResult prev;
  prev.file = "/f/a.mov";
  prev.moment = "A";
  prev.clip = "prev clip";
  prev.analysis_width = 1280;
  prev.flag = "review";
  prev.dest = "/out/a.mov";
  prev.auto_choice = vl::AutoChoice{"smooth", "smooth,moderate", true};
  // None of the rows carries colour, so a colour in the rebuilt result can only have come from
  // here. The empty value is set first because the next line dereferences the optional.
  prev.colour = vl::ColourTags{};
  prev.colour->colour_primaries = "bt709";
  json rows = json::array({
      {{"file", "/f/a.mov"}, {"moment", "A"}, {"outS", 3}, {"analysisWidth", 1280.5}, {"autoChoice", nullptr},
       {"srcFps", 25}, {"srcDuration", 10}},
      {{"file", "/f/a.mov"}, {"moment", "B"}, {"clip", "b"}, {"outS", 3}, {"analysisWidth", -1}, {"dest", nullptr},
       {"durationSeconds", 7}, {"autoChoice", {{"preset", "smooth"}}}, {"extra", true}},
      {{"file", "/f/a.mov"}, {"moment", "C"}, {"clip", "c"}, {"inS", 2}, {"outS", 2}},     // Out = In: none
      {{"file", "/f/a.mov"}, {"moment", "D"}, {"clip", "c"}, {"flag", "pending"}, {"outS", 1}},
      {{"file", "relative.mov"}, {"clip", "c"}, {"outS", 1}},
      {{"file", "C:\\clips\\x.mov"}, {"clip", "  "}, {"outS", 1}},                             // blank clip
  });
  auto results = vl::rebuild_results("", json{{"rows", rows}}, {prev});
  // Six rows go in and two come out: the last four fail on Out equal to In, a pending flag, a
  // relative path and a blank clip name. The assert also guards the indexing below.
  ASSERT_EQ(results.size(), 2u);
  const vl::MomentResult& a = results[0];
  EXPECT_EQ(a.clip, "prev clip");
  EXPECT_EQ(a.flag, "review");
  EXPECT_EQ(a.analysis_width, 1280u);  // 1280.5 is not accepted: the previous value
  // Neither the row nor the previous result sets an In, so it starts at 0.
  EXPECT_EQ(a.in, 0);
  EXPECT_EQ(a.dest.value_or(""), "/out/a.mov");
  // A null autoChoice in the row counts as absent and does not clear the earlier choice.
  ASSERT_TRUE(a.auto_choice);
  EXPECT_EQ(a.auto_choice->allowed, "smooth,moderate");
  ASSERT_TRUE(a.colour);
  EXPECT_EQ(a.colour->colour_primaries.value_or(""), "bt709");
  const vl::MomentResult& b = results[1];
  EXPECT_EQ(b.flag, "low");
  EXPECT_EQ(b.analysis_width, 1920u);
  // The row has no srcDuration, so its durationSeconds of 7 is used instead.
  EXPECT_EQ(b.src_duration, 7);
  EXPECT_FALSE(b.dest);
  // A choice with a preset but no allowed list is incomplete and is dropped as a whole.
  EXPECT_FALSE(b.auto_choice);
  EXPECT_TRUE(b.aqua);
}

TEST(RebuildResults, OutAtTheClipsEndIsMovedAndNotedOnce) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("rebuild-clamp");
  // The note is written only where the data folder already exists, so it has to be made before the
  // rebuild.
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  json near = good_row("/f/near.mov", "");
  near["clip"] = "Near";
  // 0.03 s past the 10 s source is close enough to be moved to the end; the 10.5 below is half a
  // second over and stays.
  near["outS"] = 10.03;
  json far = good_row("/f/far.mov", "B");
  far["clip"] = "Far";
  far["outS"] = 10.5;
  json session{{"rows", json::array({near, far})}};
  auto results = vl::rebuild_results(job, session, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].out, 10);
  EXPECT_EQ(results[1].out, 10.5);  // not exportable, kept as it is, no note
  std::string log = vltest::read_file(job + "/data/exports.log");
  // The search starts after the beginning of the log line, so whatever precedes the separator is
  // not compared. The row's empty moment is written as (A).
  EXPECT_NE(log.find(" \u00B7 on load \u00B7 Near (A) ended 0.030 s after the clip; its Out is now the clip's end\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Far"), std::string::npos);
  (void)vl::rebuild_results(job, session, {});
  EXPECT_EQ(vltest::read_file(job + "/data/exports.log"), log);  // the same note is not added again
  std::string bare = vltest::fresh_dir("rebuild-clamp-bare");  // no data folder: no log
  // The Out is still moved when there is no log to write to; the rebuild must not create the data
  // folder just for the note.
  EXPECT_EQ(vl::rebuild_results(bare, session, {})[0].out, 10);
  EXPECT_FALSE(vltest::file_exists(bare + "/data"));
}

TEST(AutoChoice, TwoFormsAndNothingElse) {
  // Object form: the unknown key x is ignored and a missing steppedUp reads as false.
  auto object = vl::auto_choice_from_json(json{{"preset", "action"}, {"allowed", "smooth,action"}, {"x", 1}});
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(*object, (vl::AutoChoice{"action", "smooth,action", false}));
  // List form: the flag stands in the middle, whereas AutoChoice holds it last.
  auto list = vl::auto_choice_from_json(json::array({"shaky", true, "shaky"}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (vl::AutoChoice{"shaky", "shaky", true}));
  // A steppedUp that is present must be a boolean, so "yes" fails the whole object. A list with
  // the flag in third place or with only two entries is refused as well.
  for (const json& bad : {json(nullptr), json("smooth"), json(1), json(true), json{{"preset", "smooth"}},
                          json{{"preset", "a"}, {"allowed", "a"}, {"steppedUp", "yes"}},
                          json::array({"shaky", "shaky", true}), json::array({"a", true})}) {
    EXPECT_FALSE(vl::auto_choice_from_json(bad).ok()) << bad.dump();
  }
}

}  // namespace
