#pragma once
// Whether the motion around one frame is a smooth, steady push along the zoom axis, as the
// tail trim asks it (pass flag only).
#include <cstdint>
#include <vector>

namespace vl {

enum class SteadyMode { Entry, Continuation };

template <class Components>
bool steady_push_test(const std::vector<float>& base, const std::vector<double>& motion,
                      const std::vector<double>& consistency, const Components& comps, double fps,
                      double scale, int64_t f, int64_t halfWidth, SteadyMode mode);

bool steady_push_test_lists(const std::vector<float>& base, const std::vector<double>& motion,
                            const std::vector<double>& consistency, const std::vector<double>& c0,
                            const std::vector<double>& c1, const std::vector<double>& c2,
                            const std::vector<double>& c3, double fps, double scale, int64_t f,
                            int64_t halfWidth, SteadyMode mode);

template <class Components>
bool steady_push_test(const std::vector<float>& base, const std::vector<double>& motion,
                      const std::vector<double>& consistency, const Components& comps, double fps,
                      double scale, int64_t f, int64_t halfWidth, SteadyMode mode) {
  return steady_push_test_lists(base, motion, consistency, comps[0], comps[1], comps[2], comps[3], fps,
                                scale, f, halfWidth, mode);
}

}  // namespace vl
