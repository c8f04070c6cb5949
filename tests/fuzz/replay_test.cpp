// The fuzz targets' seed corpus, replayed as an ordinary test: every seed of every target runs
// through its reader (the libFuzzer programs themselves are built only with clang). The
// application's XML readers also get a fixed-seed, fixed-count mutation run.
#include <gtest/gtest.h>

#include "fuzz/app_targets.h"
#include "fuzz/panel_targets.h"
#include "fuzz/targets.h"
#include "support/fixtures.h"

namespace {

std::vector<std::string> seeds_of(const vlfuzz::Target& target) {
  const std::string folder = std::string(VL_SOURCE_DIR) + "/tests/fuzz/corpus/" + std::string(target.name);
  std::vector<std::string> out;
  for (const auto& seed : vltest::list_dir(folder)) out.push_back(vltest::read_file(folder + "/" + seed));
  return out;
}

void run(const vlfuzz::Target& target, const std::string& bytes) {
  target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FuzzSeeds, EveryTargetReadsItsSeeds) {
  std::vector<vlfuzz::Target> all = vlfuzz::targets();
  for (const auto& t : vlfuzz::app_targets()) all.push_back(t);
  for (const auto& t : vlfuzz::panel_targets()) all.push_back(t);
  for (const auto& target : all) {
    auto seeds = seeds_of(target);
    EXPECT_FALSE(seeds.empty()) << target.name << ": no seeds";
    for (size_t i = 0; i < seeds.size(); ++i) {
      SCOPED_TRACE(std::string(target.name) + " seed " + std::to_string(i));
      run(target, seeds[i]);
    }
  }
}

TEST(FuzzSeeds, AppReadersSurviveMutatedSeeds) {
  std::vector<vlfuzz::Target> all = vlfuzz::app_targets();
  for (const auto& t : vlfuzz::panel_targets()) all.push_back(t);
  for (const auto& target : all) {
    auto seeds = seeds_of(target);
    ASSERT_FALSE(seeds.empty()) << target.name;
    for (const std::string& input : vlfuzz::mutate_seeds(seeds, 20261217, 400)) run(target, input);
  }
}

}  // namespace
