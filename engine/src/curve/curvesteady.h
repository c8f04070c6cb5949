#pragma once
// The steady-push frame test as the curve pass calls it.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace vl {

struct SteadyInputs {
  const std::vector<float>* baseLevel;
  const std::vector<double>* meanMotion;
  const std::vector<double>* consistency;
  const std::array<std::vector<double>, 4>* components;  // unscaled
  double fps;
  double scale;
};

// Whether frame f passes the steady-push test; halfWidth < 0 means the default width.
bool steady_test_pass(const SteadyInputs& in, int64_t f, int64_t halfWidth, bool continuation);

// Marks steady stretches over M frames: a stretch starts when k1 consecutive frames pass the
// entry test (the last of them is also tested for continuation); inside it, frames failing the
// continuation test stay marked until the miss that exceeds k2 ends it.
std::vector<uint8_t> mark_steady_stretches(int64_t M, int64_t k1, int64_t k2,
                                           const std::function<bool(int64_t)>& entry,
                                           const std::function<bool(int64_t)>& continuation);

}  // namespace vl
