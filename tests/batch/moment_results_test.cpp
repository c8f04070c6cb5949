// The moment-result list against a plain list with linear scans: after every kind of change the
// indexed answers (find, first row of a file under either spelling) equal the scans', and the
// rows keep session order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/moment_results.h"
#include "core/paths.h"

namespace {

vl::MomentResult row(const std::string& file, const std::string& moment, double score) {
  vl::MomentResult r;
  r.file = file;
  r.moment = moment;
  r.score = score;
  return r;
}

// The reference: the linear upsert the relay used before the index.
void linear_upsert(std::vector<vl::MomentResult>& rows, vl::MomentResult r) {
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const vl::MomentResult& x) { return x.file == r.file && x.moment == r.moment; });
  if (it != rows.end()) {
    *it = std::move(r);
  } else {
    rows.push_back(std::move(r));
  }
}

void expect_same(const vl::MomentResultList& list, const std::vector<vl::MomentResult>& model,
                 const std::vector<std::string>& files, const std::vector<std::string>& moments, int step) {
  ASSERT_EQ(list.size(), model.size()) << "step " << step;
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(list.rows()[i].file, model[i].file) << "step " << step << " row " << i;
    ASSERT_EQ(list.rows()[i].moment, model[i].moment) << "step " << step << " row " << i;
    ASSERT_EQ(list.rows()[i].score, model[i].score) << "step " << step << " row " << i;
  }
  for (const auto& file : files) {
    for (const auto& moment : moments) {
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const vl::MomentResult& r) { return r.file == file && r.moment == moment; });
      const vl::MomentResult* found = list.find(file, moment);
      if (it == model.end()) {
        EXPECT_EQ(found, nullptr) << "step " << step << " " << file << " " << moment;
      } else {
        ASSERT_NE(found, nullptr) << "step " << step << " " << file << " " << moment;
        EXPECT_EQ(found - list.rows().data(), it - model.begin()) << "step " << step;
      }
    }
    // The first row of the file under its own or a second spelling with a score above 2.
    const std::string other = "/v/./" + file.substr(3);
    auto pred = [](const vl::MomentResult& r) { return r.score > 2; };
    auto linear = std::find_if(model.begin(), model.end(), [&](const vl::MomentResult& r) {
      return (vl::same_path(r.file, file) || vl::same_path(r.file, other)) && pred(r);
    });
    const vl::MomentResult* first = list.first_of_file(file, &other, pred);
    if (linear == model.end()) {
      EXPECT_EQ(first, nullptr) << "step " << step << " " << file;
    } else {
      ASSERT_NE(first, nullptr) << "step " << step << " " << file;
      EXPECT_EQ(first - list.rows().data(), linear - model.begin()) << "step " << step << " " << file;
    }
  }
}

TEST(MomentResultList, EveryChangeKeepsTheIndexInStepWithTheRows) {
  // Spellings of one file by components ("/v/a.mov", "/v//a.mov") stay distinct rows for the
  // exact (file, moment) key but share the file's bucket.
  const std::vector<std::string> files = {"/v/a.mov", "/v//a.mov", "/v/b.mov", "/v/c d.mov", "/w/a.mov"};
  const std::vector<std::string> moments = {"", "A", "B", "C"};
  std::mt19937 rng(15);
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };
  vl::MomentResultList list;
  std::vector<vl::MomentResult> model;
  for (int step = 0; step < 600; ++step) {
    int op = std::uniform_int_distribution<int>(0, 19)(rng);
    double score = static_cast<double>(step % 5);
    if (op < 12) {  // the relay's upsert
      auto r = row(pick(files), pick(moments), score);
      linear_upsert(model, r);
      list.upsert(r);
    } else if (op < 14) {  // remove one moment of a clip (by components)
      std::string file = pick(files), moment = pick(moments);
      auto same = [&](const vl::MomentResult& r) { return vl::same_path(r.file, file) && r.moment == moment; };
      size_t expected = std::erase_if(model, same);
      EXPECT_EQ(list.erase_if(same), expected);
    } else if (op < 16) {  // an edit that renames rows of one file, and one that keeps keys
      std::string from = pick(files), to = pick(files);
      auto edit = [&](vl::MomentResult& r) {
        if (r.file == from) r.file = to;
        r.score += 0.5;
      };
      for (auto& r : model) edit(r);
      list.edit_each(edit);
    } else if (op == 16) {  // a whole list set at once (the driver, a loaded session)
      std::vector<vl::MomentResult> fresh;
      for (int i = 0; i < 8; ++i) fresh.push_back(row(pick(files), pick(moments), i));
      model = fresh;  // duplicates kept as given: the first of a key is the one found
      list = fresh;
    } else if (op == 17 && step % 40 == 17) {
      model.clear();
      list.clear();
    } else {  // a copy answers like the original
      vl::MomentResultList copy = list;
      list = std::move(copy);
    }
    expect_same(list, model, files, moments, step);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(MomentResultList, TenThousandRowsAnswerWithoutScanning) {
  vl::MomentResultList list;
  for (int i = 0; i < 10000; ++i) list.upsert(row("/s/clip" + std::to_string(i / 3) + ".mov", std::string(1, 'A' + i % 3), i));
  list.upsert(row("/s/clip7.mov", "B", -1));
  ASSERT_EQ(list.size(), 10000u);
  ASSERT_NE(list.find("/s/clip7.mov", "B"), nullptr);
  EXPECT_EQ(list.find("/s/clip7.mov", "B")->score, -1);
  EXPECT_EQ(list.find("/s/clip7.mov", "B") - list.rows().data(), 22);
  std::string spelled = "/s//clip9.mov";
  const vl::MomentResult* first = list.first_of_file(spelled, nullptr, [](const vl::MomentResult& r) { return r.moment != "A"; });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->moment, "B");
  EXPECT_EQ(first->file, "/s/clip9.mov");
}

}  // namespace
