#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "base/jsarr.h"
#include "render/ramp_plan.h"

namespace vl {
namespace {

RampSettings make_ramp_settings(std::optional<double> bar, const std::string& pace, double stride,
                                bool reverse) {
  RampSettings s;
  s.bar = bar;
  s.pace = pace;
  s.paceWhipSeconds = pace == "slow" ? 2 : pace == "medium" ? 1.5 : 1;
  s.playStride = stride;
  s.reverse = reverse;
  return s;
}

RampWindow window_of(const std::string& kind, double frames, double R = 25, double fps = 25) {
  RampWindow w;
  w.input_path = "/in/clip.mov";
  w.base_path = "/out/clip_trim_" + kind;
  w.in_s = 10;
  w.out_s = 10 + frames / fps;
  w.fps = fps;
  w.duration_s = 0;
  w.kind = kind;
  w.conform_fps = R;
  return w;
}

// Output frames a plan shows: the listed frames of zones, the spans of normal pieces.
size_t shown_frames(const RampPlan& p) {
  size_t n = 0;
  for (const auto& piece : p.pieces) n += piece.kind == "normal" ? piece.span : piece.frames.size();
  return n;
}

TEST(RampPlanSegments, WhipLengthStepsDownAndNames) {
  struct Case {
    std::string speed, kind;
    std::optional<double> bar;
    double frames;  // window frames at 25 fps, conform 25
    bool planned;
    std::string suffix;  // end of the output path
    std::optional<std::string> stepped;
    double fixed;
    bool short_window = true;
  } cases[] = {
      // 3.0 plan seconds: the 2 s whip covers 2.0 < 2.5, the 1.5 s whip is usable.
      {"slow", "easein", {}, 75, true, "_medium.mov", "medium", 2.5},
      {"slow", "easein", {}, 150, true, "_slow.mov", {}, 3},
      {"medium", "easeout", {}, 75, true, "_medium.mov", {}, 2.5},
      // 2.0 plan seconds, fast: the whip covers 1.0 < 1.25: no plan.
      {"fast", "easein", {}, 50, false, "", {}, 0},
      {"fast", "easein", {}, 57, true, "_fast.mov", {}, 2},
      {"fast", "middle", {}, 250, true, "_fast.mov", {}, 4, false},
      {"fast", "middle", {}, 100, false, "", {}, 0},  // whip covers 2 s for 2 s out
      {"fast", "easeinout", {}, 100, true, "_fast.mov", {}, 2},
      {"slow", "easeinout", {}, 100, true, "_medium.mov", "medium", 3},
      // A bar locks the tempo of easeinout and middle: one try, tempo word.
      {"slow", "easeinout", 2.0, 100, true, "_tempo120.mov", "fast", 2.04},
      {"fast", "middle", 4.0, 300, true, "_tempo60.mov", {}, 8.04, false},
      {"fast", "middle", 4.0, 250, false, "", {}, 0},
      {"fast", "easein", 2.0, 100, true, "_fast.mov", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed + " " + c.kind + " " + std::to_string(c.frames));
    RampSettings s = make_ramp_settings(c.bar, c.speed, 1, false);
    auto plan = plan_ramp_with_offset(s, window_of(c.kind, c.frames), 0);
    ASSERT_EQ(plan.has_value(), c.planned);
    if (!plan) continue;
    EXPECT_EQ(plan->output_path, "/out/clip_trim_" + c.kind + c.suffix);
    EXPECT_EQ(plan->stepped_pace, c.stepped);
    EXPECT_DOUBLE_EQ(plan->fixed_length, c.fixed);
    EXPECT_EQ(plan->window_start, 250);
    EXPECT_EQ(plan->short_window, c.short_window);
    EXPECT_FALSE(plan->whip_measured);
  }
}

TEST(RampPlanSegments, MiddlePartsAndAnchors) {
  // 10 plan seconds at 25: parts of 25, round(8 * 25) = 200 and 25 frames.
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  auto plan = plan_ramp_with_offset(s, window_of("middle", 250), 0);
  ASSERT_TRUE(plan);
  ASSERT_GE(plan->pieces.size(), 3u);
  const auto& head = plan->pieces.front();
  const auto& tail = plan->pieces.back();
  EXPECT_EQ(head.kind, "normal");
  EXPECT_EQ(head.first, 0);
  EXPECT_EQ(head.span, 25u);
  EXPECT_EQ(tail.kind, "normal");
  EXPECT_EQ(tail.first, 225);
  EXPECT_EQ(tail.span, 25u);
  EXPECT_FALSE(plan->short_window);  // 10 s > 8 s, but middle keeps the 1 s anchors
  // The whip shows 2 s: 50 output frames between the anchors, inside frames 25..224.
  EXPECT_EQ(shown_frames(*plan), 25u + 50u + 25u);
  for (size_t i = 1; i + 1 < plan->pieces.size(); ++i) {
    const auto& z = plan->pieces[i];
    EXPECT_EQ(z.kind, "zone");
    EXPECT_GE(z.first, 25);
    EXPECT_LE(z.first + z.span, 225);
  }
  EXPECT_DOUBLE_EQ(plan->speed_ratio, 200.0 / 25 / 2);
}

TEST(RampPlanSegments, LongWindowTakesTwoSecondAnchor) {
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  auto plan = plan_ramp_with_offset(s, window_of("easein", 250), 0);  // 10 plan seconds
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->short_window);
  const auto& tail = plan->pieces.back();
  EXPECT_EQ(tail.kind, "normal");
  EXPECT_EQ(tail.span, 50u);  // the 2 s anchor
  EXPECT_EQ(tail.first, 200);
  EXPECT_DOUBLE_EQ(plan->fixed_length, 3);
  EXPECT_DOUBLE_EQ(plan->speed_ratio, 8);
}

TEST(RampPlanSegments, ConformRateShapesFrameCounts) {
  // A 25 fps window of 100 frames conformed to 50: nS stays 100, D = 2 plan seconds.
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  auto plan = plan_ramp_with_offset(s, window_of("easeout", 100, 50, 25), 0);
  EXPECT_FALSE(plan);  // the whip covers 1 s for 1 s out
  auto longer = plan_ramp_with_offset(s, window_of("easeout", 200, 50, 25), 0);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->pieces.front().span, 50u);  // anchor: 1 s at 50
  EXPECT_EQ(shown_frames(*longer), 50u + 50u);   // the whip shows 1 s at 50
}

TEST(RampPlanStrideReverse, StrideShrinksShownFramesAndNamesFile) {
  struct Case {
    double stride;
    bool reverse;
    std::string suffix;
  } cases[] = {
      {2, false, "_2x_fast.mov"},
      {1.25, false, "_1p25x_fast.mov"},
      {1.5, true, "_1p5x_rev_fast.mov"},
      {1, true, "_rev_fast.mov"},
      {1.999, false, "_2x_fast.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    RampSettings s = make_ramp_settings({}, "fast", c.stride, c.reverse);
    auto plan = plan_ramp_with_offset(s, window_of("easein", 151), 0);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->output_path, "/out/clip_trim_easein" + c.suffix);
  }
}

TEST(RampPlanStrideReverse, StrideTwoMapsFramesOntoInput) {
  // 151 window frames, stride 2: 76 shown frames, D = 3.04 s.
  RampSettings s = make_ramp_settings({}, "fast", 2, false);
  std::vector<double> motion(2000, 0.5);
  RampWindow w = window_of("easein", 151);
  w.motion = &motion;
  auto plan = plan_ramp_with_offset(s, w, 0);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->whip_measured);  // no nudging with a stride
  EXPECT_TRUE(plan->notes.empty());
  int64_t prev_end = -1;
  for (const auto& p : plan->pieces) {
    EXPECT_EQ(p.kind, "zone");
    EXPECT_FALSE(p.reversed);
    ASSERT_FALSE(p.frames.empty());
    EXPECT_EQ(p.frames.front(), 0u);
    EXPECT_EQ(p.span, p.frames.back() + 1);
    EXPECT_GE(p.first, 0);
    EXPECT_LE(p.first + p.span, 151);
    EXPECT_GT(p.first, prev_end - 1);
    prev_end = p.first + p.span;
  }
  // The anchor (last 25 shown frames) becomes every second input frame.
  const auto& tail = plan->pieces.back();
  EXPECT_EQ(tail.frames.size(), 25u);
  EXPECT_EQ(tail.frames[1], 2u);
  EXPECT_EQ(tail.first + tail.frames.back(), 150);
}

TEST(RampPlanStrideReverse, ReverseMirrorsEveryPiece) {
  RampSettings s = make_ramp_settings({}, "fast", 1, true);
  RampWindow w = window_of("easeout", 100);
  w.duration_s = 30;  // last frame count 750
  auto plan = plan_ramp_with_offset(s, w, 0);
  ASSERT_TRUE(plan);
  ASSERT_GE(plan->pieces.size(), 2u);
  // The first piece (the normal anchor, window frames 0..24) now holds frames 75..99.
  const auto& anchor = plan->pieces.front();
  EXPECT_EQ(anchor.kind, "zone");
  EXPECT_TRUE(anchor.reversed);
  EXPECT_EQ(anchor.first, 75);
  EXPECT_EQ(anchor.span, 25u);
  EXPECT_EQ(anchor.blend, 1u);
  EXPECT_EQ(anchor.extra, 0u);
  for (const auto& p : plan->pieces) {
    EXPECT_TRUE(p.reversed);
    for (size_t i = 1; i < p.frames.size(); ++i) EXPECT_GT(p.frames[i], p.frames[i - 1]);
    // Blending reversed zones may look past their span, never past blend - 1 frames.
    if (p.blend >= 2) {
      EXPECT_EQ(p.extra, std::min<uint32_t>(p.blend - 1, 750 - (p.first + 250 + p.span)));
    } else {
      EXPECT_EQ(p.extra, 0u);
    }
  }
  EXPECT_FALSE(plan->whip_measured);
}

TEST(RampPlanStrideReverse, ReversedExtraStopsAtInputEnd) {
  // Without a duration the input ends at window start + n: the zone nearest the window's
  // end cannot look further.
  RampSettings s = make_ramp_settings({}, "fast", 1, true);
  auto plan = plan_ramp_with_offset(s, window_of("easein", 100), 0);
  ASSERT_TRUE(plan);
  for (const auto& p : plan->pieces) {
    int64_t room = 250 + 100 - (p.first + 250 + p.span);
    if (p.blend >= 2) {
      EXPECT_EQ(p.extra, std::min<int64_t>(room, p.blend - 1));
    }
  }
}

TEST(RampPlanStartOffset, ProbeLinesGiveOffset) {
  struct Case {
    std::string out;
    double offset;
  } cases[] = {
      {"start_time=0.500000\nstart_time=0.000000\n", 0.5},
      {"  start_time=1.5  \r\nstart_time=0.5\n", 1},
      {"start_time=0.000000\nstart_time=0.500000\n", 0},  // stream earlier
      {"start_time=N/A\nstart_time=0.000000\n", 0},
      {"start_time=0.5\n", 0},  // one line only
      {"xstart_time=9\nstart_time=0.5\nstart_time=0\n", 0.5},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(start_offset_from_probe(c.out), c.offset) << c.out;
}

TEST(RampPlanStartOffset, MovedInPointFloorsWindowStart) {
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  RampWindow w = window_of("easein", 100);
  w.in_s = 0;
  w.out_s = 4;
  auto moved = plan_ramp_with_offset(s, w, 0.5);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->window_start, 12);  // floor(0.5 * 25)
  // n = round((4 - 0.5) * 25) = 88 shown frames
  EXPECT_EQ(shown_frames(*moved), 25u + 25u);
  auto last = moved->pieces.back();
  EXPECT_EQ(last.first + last.span, 88);
  // Less than half a frame ahead: the in point stays.
  auto kept = plan_ramp_with_offset(s, w, 0.019);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->window_start, 0);
  w.in_s = 0.3;  // rounds: 7.5 -> 8
  auto rounded = plan_ramp_with_offset(s, w, 0);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->window_start, 8);
}

TEST(RampSpeedCurve, ScaleAndBoundaries) {
  struct Case {
    WhipShape shape;
    double T;
    uint32_t frames;
  } cases[] = {
      {WhipShape::Decay, 1, 50},  // covers twice its output: k0 = 1 + 5 * 1 = 6
      {WhipShape::Rise, 1, 200},
      {WhipShape::Bell, 2, 400},
      {WhipShape::Bell, 1, 25},  // no faster than real time: k = k0 = 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const double R = 25, p = 4;
    double S = c.frames / R;
    double k0 = std::max(1.0, 1 + (p + 1) * (S - c.T) / c.T);
    WhipCurve curve = whip_curve(c.shape, c.T, c.frames, R, p);
    EXPECT_GE(curve.k, k0);
    // Speeds below 1.4 count as 1, so the integral jumps by up to 0.4 dt: the bisection
    // lands within one such step of the covered seconds.
    if (S > c.T) {
      EXPECT_NEAR(whip_integral(c.shape, c.T, p, curve.k), S, 0.4 * c.T / 4000 + 1e-12);
    } else {
      EXPECT_EQ(curve.k, 1);
    }
    ASSERT_EQ(curve.boundary_times.size(), c.frames + 1u);
    EXPECT_EQ(curve.boundary_times.front(), 0);
    EXPECT_NEAR(curve.boundary_times.back(), c.T, 1e-9);
    EXPECT_LE(curve.boundary_times.back(), c.T);
    for (size_t j = 1; j < curve.boundary_times.size(); ++j)
      EXPECT_GE(curve.boundary_times[j], curve.boundary_times[j - 1]);
    WhipPicks picks = whip_picks(curve, c.shape, c.T, c.frames, R, p);
    ASSERT_EQ(picks.picks.size(), static_cast<size_t>(std::lround(c.T * R)));
    for (size_t m = 1; m < picks.picks.size(); ++m) EXPECT_GT(picks.picks[m], picks.picks[m - 1]);
    EXPECT_LT(picks.picks.back(), c.frames);
    for (uint32_t b : picks.blends) EXPECT_TRUE(b == 1 || (b >= 2 && b <= 12)) << b;
  }
}

// The bisection ends on its 48th midpoint. A 7.4 s "middle" ramp at pace fast: a 2 s bell
// whip over 135 frames; one more midpoint of the final bracket would show frame 94 at output
// frame 28.
TEST(RampSpeedCurve, BisectionEndsOnItsLastMidpoint) {
  const double R = 25, T = 2, p = 4;
  const uint32_t frames = 135;
  const double S = frames / R;
  WhipCurve curve = whip_curve(WhipShape::Bell, T, frames, R, p);
  double lo = std::max(1.0, 1 + (p + 1) * (S - T) / T);
  double hi = 2 * lo + 8;
  while (hi < 100000 && whip_integral(WhipShape::Bell, T, p, hi) < S) hi *= 2;
  for (int i = 0; i < 48; ++i) {
    double mid = (lo + hi) / 2;
    (whip_integral(WhipShape::Bell, T, p, mid) < S ? lo : hi) = mid;
  }
  // The last midpoint became one end of the final bracket; k is that end, not its midpoint.
  EXPECT_TRUE(curve.k == lo || curve.k == hi) << curve.k;
  EXPECT_NE(curve.k, (lo + hi) / 2);
  WhipPicks picks = whip_picks(curve, WhipShape::Bell, T, frames, R, p);
  ASSERT_EQ(picks.picks.size(), 50u);
  EXPECT_EQ(picks.picks[28], 93u);
}

// The stretch's inner values go through the shared ascending sort, where NaN compares equal
// and stays where the insertion sort leaves it (not last).
TEST(RampNudging, WhipMedianUsesTheSharedSort) {
  std::vector<double> stretch(5, 50.0);  // cut away: the first fifth
  stretch.push_back(NAN);
  stretch.insert(stretch.end(), 7, 2.0);
  stretch.insert(stretch.end(), 7, 1.0);
  stretch.insert(stretch.end(), 5, 50.0);  // cut away: the last fifth
  // Kept: NaN, seven 2s, seven 1s; sorted NaN, 1 x 7, 2 x 7; element 7 is 1.
  EXPECT_EQ(whip_stretch_median(stretch), 1.0);
  EXPECT_EQ(whip_stretch_median({3, 1, 2}), 2.0);  // c = 3: all kept
  EXPECT_EQ(whip_stretch_median({}), 0.0);
}

TEST(RampSpeedCurve, ShapesAndSlowSpeeds) {
  const double p = 4;
  EXPECT_EQ(whip_shape(WhipShape::Rise, 0.5, 1, p), 0.0625);
  EXPECT_EQ(whip_shape(WhipShape::Decay, 0.5, 1, p), 0.0625);
  EXPECT_EQ(whip_shape(WhipShape::Bell, 0.5, 1, p), 1);
  EXPECT_EQ(whip_shape(WhipShape::Bell, 0.25, 1, p), 0.0625);
  EXPECT_EQ(whip_shape(WhipShape::Bell, 0.75, 1, p), 0.0625);
  EXPECT_EQ(whip_shape(WhipShape::Rise, -0.5, 1, p), 0);  // base clamped to 0
  // Speeds below 1.4 count as real time.
  EXPECT_EQ(whip_speed(WhipShape::Rise, 0.5, 1, p, 7.3), 1);          // 1 + 6.3/16 < 1.4
  EXPECT_EQ(whip_speed(WhipShape::Rise, 0.5, 1, p, 9), 1.5);          // 1 + 8/16
  EXPECT_EQ(whip_speed(WhipShape::Bell, 0.5, 1, p, 9), 9);
  EXPECT_TRUE(std::isnan(js_pow(1, INFINITY)));
  EXPECT_TRUE(std::isnan(js_pow(2, NAN)));
  EXPECT_EQ(js_pow(3, 4), 81);
  EXPECT_EQ(js_round(2.5), 3);
  EXPECT_EQ(js_round(-2.5), -2);
  EXPECT_EQ(js_round(0.49999999999999994), 0);
}

TEST(RampPlanPieces, ZonesCoverWhipPicksInOrder) {
  for (std::string kind : {"easein", "easeout", "middle", "easeinout"}) {
    SCOPED_TRACE(kind);
    RampSettings s = make_ramp_settings({}, "fast", 1, false);
    auto plan = plan_ramp_with_offset(s, window_of(kind, 300), 0);
    ASSERT_TRUE(plan);
    int64_t prev_end = 0;
    for (const auto& p : plan->pieces) {
      EXPECT_GE(p.first, prev_end);  // pieces move forward, never overlap
      prev_end = p.first + p.span;
      EXPECT_FALSE(p.reversed);
      EXPECT_EQ(p.extra, 0u);
      if (p.kind == "zone") {
        ASSERT_FALSE(p.frames.empty());
        EXPECT_EQ(p.frames.front(), 0u);
        EXPECT_EQ(p.span, p.frames.back() + 1);
      } else {
        EXPECT_EQ(p.blend, 1u);
        EXPECT_TRUE(p.frames.empty());
      }
    }
    EXPECT_LE(prev_end, 300);
    // Output frames: every segment's output seconds at 25 frames each.
    EXPECT_EQ(shown_frames(*plan), static_cast<size_t>(std::lround(plan->fixed_length * 25)));
  }
}

TEST(RampPlanPieces, FastWhipBlends) {
  // A whip of 1 s through 8 s of source blends its fastest frames.
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  auto plan = plan_ramp_with_offset(s, window_of("middle", 250), 0);
  ASSERT_TRUE(plan);
  uint32_t max_blend = 0;
  for (const auto& p : plan->pieces) max_blend = std::max(max_blend, p.blend);
  EXPECT_GE(max_blend, 2u);
  EXPECT_LE(max_blend, 12u);
  // The bell starts and ends at real time: first and last zones do not blend.
  EXPECT_EQ(plan->pieces[1].blend, 1u);
  EXPECT_EQ(plan->pieces[plan->pieces.size() - 2].blend, 1u);
  // Zones other than the last hold at least two frames.
  for (size_t i = 1; i + 2 < plan->pieces.size(); ++i) EXPECT_GE(plan->pieces[i].frames.size(), 2u);
}

TEST(RampNudging, WeakWhipNotes) {
  struct Case {
    std::string kind;
    double in_s;
    double seconds;
    double motion;  // constant motion of the whole series
    std::string note;  // "" for none
  } cases[] = {
      // A head whip at the input's start has no room: 75 frames in 1 s at 0.1 px.
      {"easein", 0, 4, 0.1, "whip weak ~0.3px (no room to extend)"},
      // Static surrounds: extending does not raise the motion.
      {"easein", 10, 4, 0, "whip weak ~0.0px (extending adds nothing — static surrounds)"},
      {"easeout", 10, 4, 0, "whip weak ~0.0px (extending adds nothing — static surrounds)"},
      // Strong enough already: no note.
      {"easein", 10, 4, 1, ""},
      // The middle whip is interior: measured, never extended (200 frames in 2 s).
      {"middle", 10, 10, 0.1, "whip weak ~0.4px (interior)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.note);
    RampSettings s = make_ramp_settings({}, "fast", 1, false);
    std::vector<double> motion(2000, c.motion);
    RampWindow w = window_of(c.kind, 100);
    w.in_s = c.in_s;
    w.out_s = c.in_s + c.seconds;
    w.motion = &motion;
    auto plan = plan_ramp_with_offset(s, w, 0);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->whip_measured);
    if (c.note.empty()) {
      EXPECT_TRUE(plan->notes.empty());
    } else {
      EXPECT_EQ(plan->notes, std::vector<std::string>{c.note});
    }
    EXPECT_GE(plan->pieces.front().first, 0);
  }
}

TEST(RampNudging, HeadWhipExtendsIntoMovingSurrounds) {
  // Motion series: calm inside the window (frames 250..349), a swing before it.
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  std::vector<double> motion(2000, 0.05);
  for (size_t i = 200; i < 250; ++i) motion[i] = 20;
  RampWindow w = window_of("easein", 100);
  w.motion = &motion;
  auto plan = plan_ramp_with_offset(s, w, 0);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->notes.size(), 1u);
  // Six half-second steps (13 frames each) until the swing dominates the median.
  EXPECT_EQ(plan->notes[0], "whip nudged +3.1s → 122.4px");
  // The whip part now starts 78 frames before the window; its first zone starts inside it.
  EXPECT_LT(plan->pieces.front().first, 0);
  EXPECT_GE(plan->pieces.front().first, -78);
  EXPECT_DOUBLE_EQ(plan->whip_motion, 153.0 / 25 * 20);
  EXPECT_GE(plan->whip_motion, 2);
  EXPECT_DOUBLE_EQ(plan->speed_ratio, (75.0 + 78) / 25);
}

TEST(RampNudging, TailWhipStopsAtInputEnd) {
  // easeout tail whip; the input ends 5 frames after the window: room 5.
  RampSettings s = make_ramp_settings({}, "fast", 1, false);
  std::vector<double> motion(2000, 0.05);
  for (size_t i = 350; i < 2000; ++i) motion[i] = 5;
  RampWindow w = window_of("easeout", 100);
  w.duration_s = 355.0 / 25;
  w.motion = &motion;
  auto plan = plan_ramp_with_offset(s, w, 0);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->notes.size(), 1u);
  EXPECT_EQ(plan->notes[0], "whip nudged +0.2s → 0.2px");
  const auto& last = plan->pieces.back();
  EXPECT_LE(last.first + last.span, 105);
}

}  // namespace
}  // namespace vl

namespace vl {
namespace {

// Piece lists worked out independently for fast whips at 25 fps; "Z:first:span:blend" for
// zones, "N:first:span:1" for normal pieces.
TEST(RampPlanPieces, GoldenPieceLists) {
  struct Case {
    std::string kind;
    double frames;
    std::string pieces;
    std::vector<uint32_t> first_zone_frames;
    std::vector<uint32_t> last_zone_frames;
  } cases[] = {
      {"easein", 250, "Z:17:80:12 Z:115:16:10 Z:143:11:7 Z:162:8:5 Z:174:6:3 Z:182:10:2 Z:192:8:1 N:200:50:1",
       {0, 31, 57, 79}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"middle", 250,
       "N:0:25:1 Z:25:10:1 Z:35:16:2 Z:54:6:3 Z:65:8:4 Z:81:11:6 Z:103:15:8 Z:132:15:9 Z:158:11:7 Z:177:8:5 "
       "Z:190:6:3 Z:199:16:2 Z:215:10:1 N:225:25:1",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"easeinout", 300,
       "Z:12:23:12 Z:53:18:10 Z:83:12:7 Z:104:9:5 Z:118:6:3 Z:127:14:2 Z:141:9:1 Z:150:9:1 Z:159:14:2 Z:176:6:3 "
       "Z:187:9:4 Z:205:12:6 Z:229:18:9 Z:265:23:12",
       {0, 22}, {0, 22}},
      {"easeout", 137, "N:0:25:1 Z:25:10:1 Z:35:13:2 Z:51:6:3 Z:62:8:4 Z:77:11:5 Z:98:15:8 Z:128:1:10",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    RampSettings s = make_ramp_settings({}, "fast", 1, false);
    auto plan = plan_ramp_with_offset(s, window_of(c.kind, c.frames), 0);
    ASSERT_TRUE(plan);
    std::string text;
    std::vector<const RampPiece*> zones;
    for (const auto& p : plan->pieces) {
      if (!text.empty()) text += " ";
      text += (p.kind == "zone" ? "Z:" : "N:") + std::to_string(p.first) + ":" + std::to_string(p.span) + ":" +
              std::to_string(p.blend);
      if (p.kind == "zone") zones.push_back(&p);
    }
    EXPECT_EQ(text, c.pieces);
    ASSERT_FALSE(zones.empty());
    EXPECT_EQ(zones.front()->frames, c.first_zone_frames);
    EXPECT_EQ(zones.back()->frames, c.last_zone_frames);
  }
}

}  // namespace
}  // namespace vl
