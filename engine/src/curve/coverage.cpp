/*
 * Converts moments from analysis frames into time windows and measures how much time a set of them
 * covers. windows_to_seconds trims each moment, then calls widen_within when the result is shorter
 * than the target and the gap between its neighbours has room for it. That gap is measured from
 * the neighbours' own frames, not from their widened windows, so two windows may grow into the
 * same gap. The covered-seconds functions merge overlaps before adding up, so shared time counts
 * once.
 */
#include "curve/coverage.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "base/jsarr.h"
#include "base/jsnum.h"

namespace vl {

std::pair<double, double> widen_within(double in, double out, double lower, double upper,
                                       double target) {
  // With in 4, out 5, lower 3.8 and target 3, half is 1, which gives 3 to 6; the 0.8 cut off on
  // the left is added on the right, giving 3.8 to 6.8.
  double half = (target - (out - in)) / 2;
  in -= half;
  out += half;
  if (in < lower) {
    out += lower - in;
    in = lower;
  }
  if (out > upper) {
    in -= out - upper;
    out = upper;
  }
  return {js_max(in, lower), js_min(out, upper)};
}

std::vector<SecondsWindow> windows_to_seconds(const EngineOptions& options,
                                              const std::vector<MomentEntry>& entries,
                                              bool force_review, double source_fps,
                                              double duration, double fps) {
  const double inset = options.edgeInsetSeconds;
  const double target = timeline_target(options, source_fps, fps).seconds;
  const double D = duration;
  std::vector<SecondsWindow> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const PickedMoment& m = entries[i].moment;
    double s = static_cast<double>(m.startFrame) / fps;
    double e = static_cast<double>(m.endFrame) / fps;
    double a = js_max(0, s + inset);
    double b = js_min(e - inset, D);
    double w = a;
    double v = b;
    // An inset that would leave under half a second is dropped, and the moment's full frame range
    // is used instead.
    if (b - a < 0.5) {
      w = s;
      v = e;
    }
    // The tail cap is fixed at 0, which switches it off.

    if (target > 0 && v - w < target) {
      double A = i > 0 ? js_max(0, static_cast<double>(entries[i - 1].moment.endFrame) / fps) : 0;
      double B = i + 1 < entries.size()
                     ? js_min(static_cast<double>(entries[i + 1].moment.startFrame) / fps, D)
                     : D;
      if (B - A >= target) std::tie(w, v) = widen_within(w, v, A, B, target);
    }

    SecondsWindow win;
    win.start = round_fixed(2, w);
    win.end = round_fixed(2, v);
    win.low = (m.grade == "low" && !force_review) ? 1 : 0;
    out.push_back(win);
  }
  return out;
}

double covered_seconds_where(const std::vector<SecondsWindow>& windows, uint8_t low) {
  std::vector<std::pair<double, double>> pairs;
  for (const SecondsWindow& w : windows)
    if (w.low == low) pairs.emplace_back(w.start, w.end);

  // Ascending by start, then by end; pairs with a NaN start go last, NaN ends last among equal
  // starts, so the order stays a strict weak one.
  auto key_less = [](double x, double y) {
    bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return !nx && ny;
    return x < y;
  };
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& p, const auto& q) {
    if (key_less(p.first, q.first)) return true;
    if (key_less(q.first, p.first)) return false;
    return key_less(p.second, q.second);
  });

  std::vector<std::pair<double, double>> merged;
  // Touching windows join too: 1 to 3, 2 to 5 and 5 to 6 become 1 to 6, which is 5 seconds. The
  // ascending order is what makes a comparison with the last merged pair enough.
  for (const auto& p : pairs) {
    if (!merged.empty() && p.first <= merged.back().second)
      merged.back().second = js_max(merged.back().second, p.second);
    else
      merged.push_back(p);
  }
  double total = -0.0;
  for (const auto& p : merged) total += p.second - p.first;
  return total;
}

double covered_seconds(const std::vector<SecondsWindow>& windows) {
  return covered_seconds_where(windows, 0);
}

}  // namespace vl
