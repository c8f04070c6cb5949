/*
 * Refines a candidate window and turns it into a scored moment. score_windows sends one window and
 * one record through a fixed chain of stages, and each stage starts from the edges the one before
 * it left, so the order of the calls is part of the result. The stages defined here lower a grade
 * only from ok to review and leave other grades alone. Direction work uses four-component motion
 * vectors; frames with a length under 0.5 count as still and add nothing to a direction.
 */
#include "picking/scoring.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "picking/pick_math.h"
#include "picking/trims.h"
#include "picking/turns.h"

namespace vl {

using namespace pickmath;

namespace {

// For unit vectors the dot product is the cosine of the angle between them, so a value below
// kCos40 means they are more than 40 degrees apart.
constexpr double kCos40 = 0.766044443118978;
constexpr double kCos50 = 0.6427876096865394;

Vec4 vector_at(const MotionCurve& c, double f) {
  return {at_real(c.components[0], f), at_real(c.components[1], f), at_real(c.components[2], f),
          at_real(c.components[3], f)};
}

double dot4(const Vec4& a, const Vec4& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// Stage 1: the window's direction and a false start before the sustained motion along it.
void direction_and_false_start(const ScoringContext& sc, ScoreWindow& w, int64_t frameCount,
                               PickedMoment& rec) {
  if (frameCount < sc.r(2)) return;
  const MotionCurve& c = sc.curve();
  const double fps = sc.fps;
  // The opening is left out of the direction so that a false start cannot shape it. At 25 fps a
  // window of 250 frames skips min(125, 100) = 100 frames, one of 375 skips min(125, 150) = 125.
  const int64_t skip = std::min(sc.r(5), to_frames(js_round(0.4 * static_cast<double>(frameCount))));

  Vec4 sum{0, 0, 0, 0};
  int64_t count = 0;
  for (int64_t f = w.start + skip; f < w.end; ++f) {
    const double fd = static_cast<double>(f);
    double len = frame_vector_length(c, fd);
    if (len < 0.5) continue;
    Vec4 v = vector_at(c, fd);
    for (int k = 0; k < 4; ++k) sum[k] += v[k] / len;
    ++count;
  }
  double sumLen = hypot4(sum[0], sum[1], sum[2], sum[3]);
  if (count < sc.r(0.5) || sumLen < 1e-6) return;
  Vec4 D{sum[0] / sumLen, sum[1] / sumLen, sum[2] / sumLen, sum[3] / sumLen};

  const double leadStart = static_cast<double>(w.start + skip);
  auto E = mean_direction(c, leadStart, leadStart + fps, w.end);
  auto L = mean_direction(c, static_cast<double>(w.end) - fps, static_cast<double>(w.end), w.end);
  // When the window turns by more than 40 degrees between its early and its last second, the
  // overall mean fits neither part. The early direction is used, since the scan below looks at the
  // head.
  if (E && L && dot4(*E, *L) < kCos40) D = *E;

  const int64_t need = sc.r(0.4);
  // With this limit the sustained run can begin at w.start + skip at the latest, so no more than
  // the skipped opening is ever cut away.
  const int64_t scanEnd = std::min(w.start + skip + need, w.end);
  int64_t run = 0;
  std::optional<int64_t> s0;
  for (int64_t k = w.start; k < scanEnd; ++k) {
    const double kd = static_cast<double>(k);
    double m = frame_vector_length(c, kd);
    if (m < 0.5) {
      run = 0;
      continue;
    }
    Vec4 x = vector_at(c, kd);
    double cosine = dot4(D, x) / m;
    double zoomShare = std::fabs(x[2]) / m;
    bool counts;
    if (cosine >= kCos50) {
      double s = D[2] > 0 ? 1.0 : -1.0;
      // A frame within 50 degrees of D counts, except when D is mostly the third component and the
      // frame has little of it in D's sense. A frame further off counts only when the third
      // component makes up 0.7 of its length.
      counts = !(zoomShare < 0.7 && std::fabs(D[2]) >= 0.7 && s * x[2] < 0.5);
    } else {
      counts = zoomShare >= 0.7;
    }
    if (!counts) {
      run = 0;
      continue;
    }
    ++run;
    if (run == need) {
      // k is the last frame of the run, so with need 10 a run completed at k 39 began at frame 30.
      s0 = k - need + 1;
      break;
    }
  }
  if (!s0) return;
  // A shift of 0.2 seconds or less is not worth a cut, and at least one second must be left after
  // it.
  if (*s0 > w.start + sc.r(0.2) && fps <= static_cast<double>(w.end - *s0)) {
    w.start = *s0;
    if (w.end - *s0 < sc.r(sc.params.minWindowSeconds) && rec.grade == "ok") {
      rec.grade = "review";
      rec.floorRelaxed = 1;
      rec.confident = 0;
    }
  }
}

// Stage 5: split the window at out-and-back points inside it.
void out_and_back_split(const ScoringContext& sc, ScoreWindow& w) {
  const MotionCurve& c = sc.curve();
  if (!sc.params.outAndBackSplit || c.outAndBack.empty()) return;
  const int64_t g = sc.r(0.24);
  const int64_t minPiece = sc.r(1.2);
  // Captures w by reference, so the loop at the end tests against the edges as already changed by
  // the split.
  auto inside = [&](int64_t e) { return w.start + sc.r(0.5) < e && e < w.end - sc.r(0.2); };

  std::vector<int64_t> points;
  for (const auto& p : c.outAndBack) {
    int64_t e = static_cast<int64_t>(p.second);
    if (inside(e)) points.push_back(e);
  }
  if (points.size() >= 2) {
    std::stable_sort(points.begin(), points.end());
    std::vector<ScoreWindow> pieces;
    pieces.push_back({w.start, points.front() - g});
    for (std::size_t i = 1; i < points.size(); ++i) pieces.push_back({points[i - 1] + g, points[i] - g});
    pieces.push_back({points.back() + g, w.end});
    std::optional<ScoreWindow> best;
    for (const auto& p : pieces) {
      int64_t len = p.end - p.start;
      if (len < minPiece) continue;
      // The longest piece wins, and a later one wins a tie. With g 6, a window of 0 to 250 and
      // points at 75 and 150, the pieces have 69, 63 and 94 frames, so 156 to 250 is kept.
      if (!best || len >= best->end - best->start) best = p;
    }
    if (best) w = *best;
  }

  std::vector<int64_t> frames;
  for (const auto& p : c.outAndBack) frames.push_back(static_cast<int64_t>(p.second));
  std::stable_sort(frames.begin(), frames.end());
  // After a split above no point lies inside any more, so this acts only on a window left whole.
  // Only the first inside point is tried, and the window stays as it is when neither side reaches
  // minPiece.
  for (int64_t e : frames) {
    if (!inside(e)) continue;
    int64_t before = (e - g) - w.start;
    int64_t after = w.end - (e + g);
    if (after > before && after >= minPiece) w.start = e + g;
    else if (before >= minPiece) w.end = e - g;
    break;
  }
}

// Stage 6: a window that is mostly a held (frozen) stretch is only worth a review.
void held_check(const ScoringContext& sc, const ScoreWindow& w, PickedMoment& rec) {
  if (w.end <= w.start) return;
  const auto& held = sc.curve().held;
  double sum = 0;
  for (int64_t f = w.start; f < w.end; ++f) {
    if (f >= 0 && f < static_cast<int64_t>(held.size())) sum += held[static_cast<std::size_t>(f)];
  }
  // Frames outside the held list add 0 but still count in the divisor. A sum of 26 over 100 frames
  // gives 0.26, which is enough for a review.
  double h = sum / static_cast<double>(w.end - w.start);
  if (h > 0.25 && rec.grade == "ok") {
    rec.grade = "review";
    rec.confident = 0;
  }
}

}  // namespace

int64_t ScoringContext::r(double seconds) const { return frames_of(seconds, fps); }

double frame_vector_length(const MotionCurve& c, double f) {
  Vec4 v = vector_at(c, f);
  return hypot4(v[0], v[1], v[2], v[3]);
}

std::optional<Vec4> mean_direction(const MotionCurve& c, double a, double b, int64_t end) {
  Vec4 sum{0, 0, 0, 0};
  int count = 0;
  const double stop = js_min(b, static_cast<double>(end));
  for (double f = js_max(a, 0); f < stop; f += 1.0) {
    double len = frame_vector_length(c, f);
    if (len < 0.5) continue;
    Vec4 v = vector_at(c, f);
    for (int k = 0; k < 4; ++k) sum[k] += v[k] / len;
    ++count;
  }
  if (count < 3) return std::nullopt;
  double len = hypot4(sum[0], sum[1], sum[2], sum[3]);
  // Negated so that a NaN length also gives no direction.
  if (!(len > 1e-6)) return std::nullopt;
  return Vec4{sum[0] / len, sum[1] / len, sum[2] / len, sum[3] / len};
}

std::optional<Drift> drift(const MotionCurve& c, int64_t f, int64_t h, int64_t end) {
  double s0 = 0, s1 = 0, s2 = 0;
  const int64_t stop = std::min(f + h, end);
  for (int64_t k = f; k < stop; ++k) {
    s0 += at(c.components[0], k);
    s1 += at(c.components[1], k);
    s2 += at(c.components[2], k);
  }
  double g = hypot3(s0, s1, s2);
  if (g < 1e-6) return std::nullopt;
  Drift d;
  d.u = {s0 / g, s1 / g, s2 / g};
  // The divisor is h even when end cuts the span short, which lowers the strength: five frames of
  // (1, 0, 0) with h 10 give 0.5.
  d.strength = g / static_cast<double>(h);
  return d;
}

double window_score(const ScoringContext& sc, const ScoreWindow& w) {
  return mean_of(sc.curve().level, static_cast<double>(w.start), static_cast<double>(w.end));
}

PickedMoment score_windows(const ScoringContext& sc, int64_t startFrame, int64_t frameCount,
                           const std::string& grade, uint8_t flagged, uint8_t coherent) {
  PickedMoment rec;
  rec.kind = 0;
  rec.turnKind = 2;
  rec.turnSeconds = 0;
  rec.grade = grade;
  rec.bar = sc.bar;
  rec.floorRelaxed = flagged;
  rec.confident = grade == "ok" ? 1 : 0;

  ScoreWindow w{startFrame, startFrame + frameCount};
  direction_and_false_start(sc, w, frameCount, rec);
  turn_check(sc, w, rec);
  tail_trim(sc, w, coherent);
  // Runs after tail_trim because it measures the stretch it must keep back from w.end.
  head_trim(sc, w);
  out_and_back_split(sc, w);
  held_check(sc, w, rec);

  rec.startFrame = w.start;
  rec.endFrame = w.end;
  // Every stage that moves an edge recomputes the score over the new window, so the final
  // score is the mean level over the refined window.
  rec.score = window_score(sc, w);
  return rec;
}

}  // namespace vl
