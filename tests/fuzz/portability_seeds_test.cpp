// The portability fuzz targets' seeds, replayed as an ordinary test.
#include <gtest/gtest.h>

#include "fuzz/portability_targets.h"
#include "support/fixtures.h"

namespace {

TEST(FuzzSeeds, PortabilityTargetsReadTheirSeeds) {
  for (const auto& target : vlfuzz::portability_targets()) {
    const std::string folder = std::string(VL_SOURCE_DIR) + "/tests/fuzz/corpus/" + std::string(target.name);
    auto seeds = vltest::list_dir(folder);
    // Without this check a target with no seeds would pass, having run nothing.
    EXPECT_FALSE(seeds.empty()) << target.name << ": no seeds";
    for (const auto& seed : seeds) {
      std::string bytes = vltest::read_file(folder + "/" + seed);
      // Adds the target and seed file to any failure reported while this input runs.
      SCOPED_TRACE(std::string(target.name) + "/" + seed);
      target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
}

}  // namespace
