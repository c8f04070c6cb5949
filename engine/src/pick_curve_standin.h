#pragma once
// Stand-in for the motion curve record while the curve module is not merged into this
// branch. Same field names and types as the curve module's record.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace vl {

struct MotionCurve {
  std::vector<double> level;
  std::vector<uint8_t> held;
  std::vector<std::pair<uint64_t, uint64_t>> outAndBack;  // (component, frame)
  std::vector<float> baseLevel;
  std::vector<double> meanMotion;
  std::vector<double> consistency;
  std::vector<uint8_t> steady;
  std::array<std::vector<double>, 4> components;  // motionX, motionY, zoom, rotation
  std::vector<std::array<double, 6>> fieldStats;
};

}  // namespace vl
