/*
 * Builds a clip's motion curve, marks the frames that make poor footage and picks moments from the
 * result. apply_clip_guards drives it: curve and luma rows first, then the guards for light
 * changes, a false start and the clip's end, then picking and the filter for short moments. The
 * guards edit one shared curve and mask in place, so a later guard sees levels raised by an
 * earlier one, and they have to run before pick_moments. A higher level means a worse frame.
 */
#include "picking/clipguards.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "setup/context.h"
#include "curve/curvemath.h"
#include "base/jsnum.h"
#include "curve/luma.h"
#include "measure/measure.h"
#include "setup/options.h"
#include "picking/pick.h"
#include "picking/pick_math.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

using cm::jmax;
using cm::jmin;
using cm::or_zero;
using pickmath::frames_of;
using pickmath::kInf;

namespace {

// Raises level to at least 9 and sets the guard flag on the whole frames j with lo <= j < hi.
void mark_range(MotionCurve& curve, std::vector<uint8_t>& mask, double lo, double hi) {
  if (std::isnan(lo) || std::isnan(hi)) return;
  const double n = static_cast<double>(curve.level.size());
  // Rounding both ends up turns a fractional range into whole frames: lo 2.3 and hi 5.1 mark
  // frames 3, 4 and 5. The clamp comes before the integer cast, so an end far outside the curve
  // cannot overflow it.
  lo = std::max(std::ceil(lo), 0.0);
  hi = std::min(std::ceil(hi), n);
  for (int64_t j = static_cast<int64_t>(lo); j < static_cast<int64_t>(hi); ++j) {
    curve.level[j] = jmax(curve.level[j], 9);
    mask[j] = 1;
  }
}

// row[col], or `absent` when the row has no such value.
double cell(const LumaKeyframe& row, size_t col, double absent) {
  return col < row.size() && row[col] ? *row[col] : absent;
}

// Emptying the queue after printing keeps a line from appearing twice, since apply_clip_guards
// calls this both before and after the guards.
void print_pending(EngineRunContext& ctx, Writer& out) {
  for (const std::string& line : ctx.pending_lines) print_line(out, line);
  ctx.pending_lines.clear();
}

}  // namespace

// Column 0 of a row is a time in seconds and column 1 its luma. A step counts when it exceeds 18
// and the following row still differs from the old value by more than 14: 100, 125, 122 counts,
// while 100, 125, 105 is a passing flash. The last row has no follower and is judged by its step
// alone.
void light_change_guard(MotionCurve& curve, std::vector<uint8_t>& mask, const std::vector<LumaKeyframe>& rows,
                        double fps) {
  const size_t K = rows.size();
  if (K < 2) return;
  const std::vector<double>& mm = curve.meanMotion;
  const double n = static_cast<double>(mm.size());
  const double r02 = static_cast<double>(frames_of(0.2, fps)), r03 = static_cast<double>(frames_of(0.3, fps)),
               r035 = static_cast<double>(frames_of(0.35, fps)), r09 = static_cast<double>(frames_of(0.9, fps)),
               r135 = static_cast<double>(frames_of(1.35, fps));
  for (size_t i = 1; i < K; ++i) {
    const double prev = cell(rows[i - 1], 1, 0), t = cell(rows[i], 0, 0), y = cell(rows[i], 1, 0);
    const double d = std::fabs(y - prev);
    // Written as a negated comparison so that a NaN difference is skipped too. The next test works
    // the same way: a follower without a luma value reads as NaN and counts as having come back.
    if (!(d > 18)) continue;
    if (i + 1 < K && !(std::fabs(cell(rows[i + 1], 1, cm::kNaN) - prev) > 14)) continue;  // came back
    const double k = cm::js_round(fps * t);
    bool fresh = true;
    // The steady flag is read only for a whole frame number inside the series; otherwise the
    // keyframe keeps counting as fresh.
    if (k >= 0 && k == std::floor(k) && k < static_cast<double>(curve.steady.size()))
      fresh = curve.steady[static_cast<size_t>(k)] == 0;
    const double cur = or_zero(cm::read_at(mm, k));
    // Typical motion in the second before the keyframe, stopping 0.2 s short of it. The lower
    // limit of 1 on the end keeps frame 0 in the slice when the keyframe lies near the clip's
    // start.
    const double before = cm::median(cm::slice_values(mm, jmax(0, k - fps), jmax(1, k - r02)));
    const double after = cm::median(cm::slice_values(mm, jmin(k + r02, n), jmin(k + r09, n)));
    const std::vector<double> calm = cm::slice_values(mm, jmin(k + r035, n), jmin(k + r135, n));
    bool settled = false;
    if (!calm.empty()) {
      const double low = static_cast<double>(std::count_if(calm.begin(), calm.end(), [](double v) { return v < 0.35; }));
      // At least 55% of the frames must be nearly still: of 30 frames, 17 are enough and 16 are
      // not.
      settled = low / static_cast<double>(calm.size()) >= 0.55;
    }
    // The limit after the keyframe scales with the speed before it but stops at 0.8: 1.2 before
    // allows 0.66 after, 2.0 before allows 0.8.
    const bool braking = before >= 1.2 && after <= jmin(0.55 * before, 0.8);
    if ((fresh && cur < 0.8) || (braking && settled))
      mark_range(curve, mask, jmax(0, k - r03), jmin(k + r03, static_cast<double>(curve.level.size())));
  }
}

namespace {

// Mean of series over [a, b) cut to the series; `empty` when nothing is left.
template <class T>
double cut_mean(const std::vector<T>& series, int64_t a, int64_t b, double empty) {
  a = std::max<int64_t>(a, 0);
  b = std::min<int64_t>(b, static_cast<int64_t>(series.size()));
  if (b <= a) return empty;
  double sum = 0;
  for (int64_t i = a; i < b; ++i) sum += static_cast<double>(series[i]);
  return sum / static_cast<double>(b - a);
}

}  // namespace

// Sums the motion components into a net displacement and compares it with the path travelled to
// find where the camera turned and came back. Two good legs without a pause either give up the
// whole head for the footage after it or offer the return as a leg. Everything else is treated as
// a false start. The result is the half-open frame range of the return leg, or empty.
std::optional<std::pair<int64_t, int64_t>> head_guard(MotionCurve& curve, std::vector<uint8_t>& mask,
                                                      double fps, double floor,
                                                      std::vector<std::string>& pendingLines) {
  const int64_t N = static_cast<int64_t>(curve.level.size());
  const int64_t F = std::min(frames_of(8, fps), N);
  if (F < 1) return std::nullopt;
  auto comp = [&](int c, int64_t i) { return or_zero(cm::read_at(curve.components[c], static_cast<double>(i))); };
  std::vector<double> net(F), mag(F);
  double sH = 0, sV = 0, sZ = 0, path = 0, maxNet = 0;
  int64_t turn = 0, ret = -1;
  for (int64_t i = 0; i < F; ++i) {
    const double h = comp(0, i), v = comp(1, i), z = comp(2, i);
    mag[i] = cm::hypot3(h, v, z);
    sH += h;
    sV += v;
    sZ += z;
    net[i] = cm::hypot3(sH, sV, sZ);
    path += mag[i];
    // The turn is the frame farthest from the starting view. It is frozen once a return has been
    // seen, so later wandering cannot move it.
    if (ret < 0 && net[i] > maxNet) {
      maxNet = net[i];
      turn = i;
    }
    // Back means that the net displacement is under a quarter of the path, as 39 is for a path of
    // 160. This is not limited to the first hit: ret moves on to the last frame in the window that
    // qualifies.
    if (path > 120 && net[i] < 0.25 * path && static_cast<double>(i) > 1.5 * fps) ret = i;
  }
  if (ret < 1) return std::nullopt;

  const std::vector<double>& mm = curve.meanMotion;
  // Stays at the turn when no earlier frame reaches 0.8, which gives an outward leg of 0 s and
  // fails the legs test.
  int64_t start = turn;
  for (int64_t i = 0; i < turn; ++i)
    if (cm::read_at(mm, static_cast<double>(i)) >= 0.8) {
      start = i;
      break;
    }
  const double outSec = static_cast<double>(turn - start) / fps, backSec = static_cast<double>(ret - turn) / fps;
  // A floor of 0.8 gives the minimum of 1.5, a floor of 2 gives 3.
  const double thr = jmax(1.5, 1.5 * floor);
  const double outBase = cut_mean(curve.baseLevel, start, turn, 9), backBase = cut_mean(curve.baseLevel, turn, ret, 9);
  const bool outDir = cut_mean(curve.consistency, start, turn, 1) >= 0.8;
  const bool backDir = cut_mean(curve.consistency, turn, ret, 1) >= 0.8;
  const bool legs = backSec >= 1.2 && outSec >= 1.5 && outBase <= thr && backBase <= thr && outDir && backDir;
  const int64_t r05 = frames_of(0.5, fps), r02 = frames_of(0.2, fps), r035 = frames_of(0.35, fps);
  int64_t pause = 0, run = 0;
  // Longest run of nearly still frames within half a second either side of the turn; a NaN counts
  // as still. A run of 0.4 s or more sends even two good legs to the false start path.
  for (int64_t i = std::max<int64_t>(turn - r05, 0); i <= std::min(turn + r05, N - 1); ++i) {
    const double p = cm::read_at(mm, static_cast<double>(i));
    run = (p < 0.35 || std::isnan(p)) ? run + 1 : 0;
    pause = std::max(pause, run);
  }

  if (legs && pause < frames_of(0.4, fps)) {
    double shareSum = 0;
    int64_t shareCount = 0;
    for (int64_t i = turn; i < ret; ++i) {
      const double p = cm::read_at(mm, static_cast<double>(i));
      // Skipping slow frames also keeps the division below away from zero.
      if (!(or_zero(p) > 0.3)) continue;
      shareSum += std::fabs(comp(2, i)) / p;
      ++shareCount;
    }
    const bool zoomOk = shareCount == 0 || shareSum / static_cast<double>(shareCount) < 0.12;
    // The head is given up only if at least 2 s follow the return, the third component has a small
    // share, and neither leg's base level is below 0.95.
    const bool keep = N - ret >= frames_of(2, fps) && zoomOk && outBase >= 0.95 && backBase >= 0.95;
    std::optional<std::pair<int64_t, int64_t>> leg;
    if (keep) mark_range(curve, mask, 0, static_cast<double>(std::min(ret + r02, N - 1) + 1));
    else leg = std::make_pair(std::min(turn + r035, ret), ret);
    pendingLines.push_back("   ↔ out " + format_js_fixed(outSec, 1) + "s + back " + format_js_fixed(backSec, 1) +
                           "s — " + (keep ? "continuation kept" : "both legs kept"));
    return leg;
  }

  // False start: the camera moved off and came back; the head up to the return is unusable,
  // unless the return itself is a clean move worth keeping as the return leg.
  int64_t ret2 = -1;
  // Closest approach to the starting view after the turn; the strict comparison keeps the earliest
  // frame on a tie.
  for (int64_t i = turn + 1; i <= ret; ++i)
    if (ret2 < 0 || net[i] < net[ret2]) ret2 = i;
  if (ret2 >= 1 && mag[ret2] >= 1.2) {
    int64_t j = ret2;
    // Walks back from the closest approach while the frames move at 1.0 or more in nearly the same
    // direction (cosine at least 0.7). This finds where a move that merely passes through the
    // starting view began. With turn 60, j 120 and r02 6, ret becomes 113.
    while (j > turn + 1) {
      const double m = mag[j - 1];
      if (!(m >= 1.0)) break;
      const double dot = comp(0, j - 1) * comp(0, ret2) + comp(1, j - 1) * comp(1, ret2) + comp(2, j - 1) * comp(2, ret2);
      if (!(dot / (m * mag[ret2]) >= 0.7)) break;
      --j;
    }
    if (j < ret) ret = std::max(j - 1, turn + 1) - r02;
  }
  const int64_t a = std::min(turn + r035, ret);
  int64_t k = ret;
  while (k > a && (cm::read_at(curve.level, static_cast<double>(k)) > thr ||
                   cm::read_at(curve.consistency, static_cast<double>(k)) < 0.6))
    --k;
  const int64_t r25 = frames_of(2.5, fps);
  // The poor frames at the end of the return are trimmed only if at least 2.5 s remain; otherwise
  // ret stays as it was.
  if (k < ret && k - a >= r25) ret = k;
  std::optional<std::pair<int64_t, int64_t>> leg;
  int64_t cut;
  const double da = static_cast<double>(a), dr = static_cast<double>(ret);
  if (ret - a >= r25 && slice_mean(curve.level, da, dr) <= thr && slice_mean(curve.consistency, da, dr) >= 0.85 &&
      slice_mean(mm, da, dr) >= 0.45) {
    leg = std::make_pair(a, ret);
    // The mark stops 0.25 s past the turn because the leg begins 0.35 s past it and its frames
    // have to stay usable.
    cut = turn + frames_of(0.25, fps);
  } else {
    cut = ret + r02;
  }
  if (cut >= 0) mark_range(curve, mask, 0, static_cast<double>(std::min(cut, N - 1) + 1));
  return leg;
}

// The factor climbs from 1 at two seconds before the end to 1.6 at the end, so it is 1.3 one
// second before, and frames beyond the end keep 1.6. A clip of one second starts at 1.3 already.
// The mask is set over the whole tail, even where the factor is still 1.
void end_taper(MotionCurve& curve, std::vector<uint8_t>& mask, double fps, double durationSeconds) {
  const int64_t N = static_cast<int64_t>(curve.level.size());
  const int64_t r2 = frames_of(2, fps);
  const int64_t E = std::min(frames_of(durationSeconds, fps), N);
  const int64_t s = E - r2;
  for (int64_t j = std::max<int64_t>(s, 0); j < N; ++j) {
    const double u = static_cast<double>(j - s) / static_cast<double>(std::max<int64_t>(r2, 1));
    curve.level[j] *= u < 1 ? 1 + 0.6 * u : 1.6;
    mask[j] = 1;
  }
}

// Entries must be sorted by start frame, because room looks at the neighbours by index. Primary
// entries are not removed by either pass.
void filter_short_moments(std::vector<MomentEntry>& entries, double fps, double target, double durationSeconds,
                          bool keepShort, double edgeInsetSeconds) {
  const double Eprime = std::isnan(durationSeconds) ? kInf : durationSeconds;
  auto sec = [fps](int64_t frame) { return static_cast<double>(frame) / fps; };
  auto dur = [&](const MomentEntry& e) { return sec(e.moment.endFrame - e.moment.startFrame); };
  // Free span from the previous moment's end to the next one's start, the moment itself included:
  // neighbours ending at 4 s and starting at 9 s give 5 s. The clip's bounds stand in for a
  // missing neighbour.
  auto room = [&](size_t i) {
    const double hi = i + 1 < entries.size() ? jmin(sec(entries[i + 1].moment.startFrame), Eprime) : Eprime;
    if (i == 0) return hi;
    return hi - jmax(sec(entries[i - 1].moment.endFrame), 0);
  };
  auto applies = [&] { return target > 0 && entries.size() >= 2; };
  if (!applies()) return;

  if (keepShort) {
    std::vector<double> rooms(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) rooms[i] = room(i);
    for (size_t i = 0; i < entries.size(); ++i) {
      MomentEntry& e = entries[i];
      // Low grade together with confident 0 is the pair that the erase below spares, so a short
      // moment with enough room survives by being regraded here.
      if (!e.primary && dur(e) < target && rooms[i] >= target) {
        e.moment.grade = "low";
        e.moment.confident = 0;
      }
    }
  }
  std::erase_if(entries, [&](const MomentEntry& e) {
    if (e.primary || !(dur(e) < target)) return false;
    return !(keepShort && e.moment.grade == "low" && e.moment.confident == 0);
  });

  // Room check: a short moment that cannot grow to the target inside its neighbours goes.
  while (applies()) {
    // Removing a moment widens the room of its neighbours, so the search starts over after each
    // removal instead of judging the rest by old gaps.
    bool removed = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      const MomentEntry& e = entries[i];
      if (e.primary) continue;
      const double s = sec(e.moment.startFrame), en = sec(e.moment.endFrame);
      double inner = jmin(en - edgeInsetSeconds, Eprime) - jmax(0, s + edgeInsetSeconds);
      // When the inset leaves under half a second, the full length counts instead: 0.8 s with an
      // inset of 0.2 s would leave 0.4 s, so 0.8 s is used.
      if (inner < 0.5) inner = en - s;
      if (inner < target && room(i) < target) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
}

Result<ClipGuardResult> apply_clip_guards(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                                          const std::vector<AnalysisFrame>& frames, double analysisWidth,
                                          const std::string& sourcePath, double sourceFps,
                                          double durationSeconds, const std::string& cacheDir,
                                          std::optional<std::vector<LumaKeyframe>>& lumaSlot, bool firstCall) {
  const double fps = ctx.fps;
  const double target = timeline_target(options, sourceFps, fps).seconds;
  // These settings live in the shared run context and stay there after the call, until a call with
  // other options overwrites them.
  ctx.analysis.dirWeight = options.dirWeight;
  ctx.analysis.flashFilter = options.flashFilter;
  ctx.analysis.endBlank = options.endBlank;

  ClipGuardResult result;
  ClipAnalysis& an = result.analysis;
  an.curve = build_motion_curve(ctx, frames, sourcePath, analysisWidth);
  if (firstCall) print_pending(ctx, out);
  // One entry per level value, because the guards index both with the same frame number.
  an.guard_mask.assign(an.curve.level.size(), 0);

  if (lumaSlot) {
    an.luma_rows = *lumaSlot;
  } else {
    Result<std::vector<LumaKeyframe>> rows = cached_luma_rows(ctx, sourcePath, cacheDir, options.cachesOff);
    // A failed load returns before the slot is filled, so a later call loads again.
    if (!rows) return err(rows.error());
    lumaSlot = *rows;
    an.luma_rows = std::move(*rows);
  }

  // Light changes come first because head_guard reads the raised levels when it judges the return
  // leg. The taper comes last because it multiplies: a level already raised to 9 ends at 14.4.
  light_change_guard(an.curve, an.guard_mask, an.luma_rows, fps);
  if (!options.noFalseStart) an.return_leg = head_guard(an.curve, an.guard_mask, fps, options.floor, ctx.pending_lines);
  end_taper(an.curve, an.guard_mask, fps, durationSeconds);
  if (firstCall) print_pending(ctx, out);

  an.source_path = sourcePath;
  PickedMoment primary = pick_moments(ctx, an, pick_params_from(options), options.moments);

  std::vector<PickedMoment> extras;
  if (primary.extras) extras = std::move(*primary.extras);
  // Leaves the primary without its nested list, so an extra appears once, as an entry of its own.
  primary.extras.reset();
  result.moments.push_back(MomentEntry{std::move(primary), 1});
  for (PickedMoment& m : extras) result.moments.push_back(MomentEntry{std::move(m), 0});
  // The primary was pushed first and the sort is stable, so it stays ahead of an extra with the
  // same start. The filter below relies on this order.
  std::stable_sort(result.moments.begin(), result.moments.end(), [](const MomentEntry& a, const MomentEntry& b) {
    return a.moment.startFrame < b.moment.startFrame;
  });
  filter_short_moments(result.moments, fps, target, durationSeconds, options.keepShort, options.edgeInsetSeconds);
  return result;
}

}  // namespace vl
