// The fuzz targets' seed corpus, replayed as an ordinary test: every seed of every target runs
// through its reader (the libFuzzer programs themselves are built only with clang).
#include <gtest/gtest.h>

#include "fuzz/portability_targets.h"
#include "fuzz/targets.h"
#include "support/fixtures.h"

namespace {

// Every seed of the target's folder through its reader.
void replay_seeds(std::string_view name, void (*run)(const uint8_t*, size_t)) {
  const std::string folder = std::string(VL_SOURCE_DIR) + "/tests/fuzz/corpus/" + std::string(name);
  auto seeds = vltest::list_dir(folder);
  EXPECT_FALSE(seeds.empty()) << name << ": no seeds";
  for (const auto& seed : seeds) {
    std::string bytes = vltest::read_file(folder + "/" + seed);
    SCOPED_TRACE(std::string(name) + "/" + seed);
    run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(FuzzSeeds, EveryTargetReadsItsSeeds) {
  for (const auto& target : vlfuzz::targets()) replay_seeds(target.name, target.run);
}

TEST(FuzzSeeds, PortabilityTargetsReadTheirSeeds) {
  for (const auto& target : vlfuzz::portability_targets()) replay_seeds(target.name, target.run);
}

}  // namespace
