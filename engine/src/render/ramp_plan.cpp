// Speed-ramp planning: segments, whip nudging, the eased speed curve, frame picks, blur zones
// and pieces. All arithmetic follows ECMAScript double semantics, evaluated left to right.
#include "render/ramp_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/jsarr.h"
#include "base/jsnum.h"
#include "base/stats.h"
#include "base/process.h"
#include "base/text.h"

namespace vl {

namespace {

// Turns a ramp's window and settings into a plan of source frames. plan_ramp probes the start
// offset and hands over to plan_ramp_with_offset, which counts frames, chooses segments and lays
// them out as parts. Weak whips may then be widened, whip parts go through the speed curve and the
// frame picks into zones, and stride and reverse are mapped onto the finished pieces last. This
// order matters, because the speed ratio and the zones read frame counts that the widening may
// have changed. Piece positions are counted from the window start, which the plan carries
// separately.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Solving for k and building the cumulative table both cut the whip into this many equal cells, so
// the table ends at the length k was solved for. Another value would shift the frame picks.
constexpr int kSteps = 4000;

// A segment turned into a run of frames. `first` counts from the window start and drops below zero
// when nudge_whip reaches back before the window; `index` and `total` decide the speed shape and
// the side on which the part may grow.
struct Part {
  std::string kind;
  double output_s = 0;
  int64_t first = 0;
  int64_t count = 0;
  size_t index = 0;
  size_t total = 0;
};

WhipShape shape_of(const Part& p) {
  // A lone part is both first and last, so the tests on `total` let it fall through to the bell.
  // Otherwise a last whip speeds up towards its end and a first one slows down from its start,
  // which puts normal speed on the side of the neighbouring part.
  if (p.total > 1 && p.index + 1 == p.total) return WhipShape::Rise;
  if (p.total > 1 && p.index == 0) return WhipShape::Decay;
  return WhipShape::Bell;
}

std::string pace_word_for(double f) {
  // Exact comparison works because the lengths come from the literals in whip_lengths, which this
  // reverses; a length of 1 falls through to "fast".
  if (f == 1.5) return "medium";
  if (f == 2) return "slow";
  return "fast";
}

}  // namespace

double js_pow(double base, double exponent) {
  // C's pow gives 1 for a base of 1 with a NaN exponent, and for a base of 1 or -1 with an
  // infinite one. ECMAScript gives NaN, so both cases are settled before any arithmetic.
  if (std::isnan(exponent)) return std::numeric_limits<double>::quiet_NaN();
  if (std::fabs(base) == 1 && std::isinf(exponent)) return std::numeric_limits<double>::quiet_NaN();
  // Whole powers go by repeated squaring, which fixes the order of the multiplications and so
  // their rounding. Exponent 5 (binary 101) takes b, skips b squared and multiplies in b to the
  // fourth; exponent 0 gives 1 even for a NaN base.
  if (exponent >= 0 && exponent <= 1000 && std::floor(exponent) == exponent) {
    auto n = static_cast<unsigned>(exponent);
    double result = 1;
    double b = base;
    while (n) {
      if (n & 1u) result = result * b;
      n >>= 1u;
      if (n) b = b * b;
    }
    return result;
  }
  return std::pow(base, exponent);
}

std::string ramp_suffix_text(double stride, bool reverse) {
  std::string out;
  if (stride != 1) {
    // Parsing the fixed text again drops trailing zeros: 1.5 becomes "1.50", then "1.5", and ends
    // up as "1p5".
    std::string t = format_js_number(parse_js_number(format_js_fixed(stride, 2)));
    std::replace(t.begin(), t.end(), '.', 'p');
    out += "_" + t + "x";
  }
  if (reverse) out += "_rev";
  return out;
}

double start_offset_from_probe(const std::string& probe_output) {
  std::vector<double> starts;
  for (std::string_view piece : split_at(probe_output, '\n')) {
    std::string_view line = trim_js_space(piece);
    if (line.size() > 10 && line.substr(0, 11) == "start_time=")
      starts.push_back(parse_js_number(line.substr(11)));
  }
  if (starts.size() < 2) return 0;
  // The stream's line comes before the container's, so position alone tells them apart. Readings
  // of 0.08 and 0.04 give 0.04; a stream that starts no later than the container gives 0.
  double stream = starts[0], container = starts[1];
  if (std::isfinite(stream) && std::isfinite(container) && stream > container) return stream - container;
  return 0;
}

double probe_start_offset(const std::string& probe_tool, const std::string& input_path) {
  // Selecting `v:0` keeps a second stream's start time from being taken for the container's.
  auto run = run_tool(probe_tool, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=start_time:format=start_time", "-of", "default=nw=1",
                                   input_path});
  if (!run.ok() || !run->success()) return 0;
  return start_offset_from_probe(run->stdout_bytes);
}

double whip_shape(WhipShape shape, double t, double T, double p) {
  // A base below zero is cut to 0, since a fractional power of a negative number is NaN.
  auto base = [](double b) { return b < 0 ? 0.0 : b; };
  switch (shape) {
    case WhipShape::Rise: return js_pow(base(t / T), p);
    case WhipShape::Decay: return js_pow(base((T - t) / T), p);
    case WhipShape::Bell:
      // Both halves are scaled by T / 2 so that they meet at 1 in the middle: with T = 1 and p =
      // 2, t = 0.25 gives (0.25 / 0.5) squared, which is 0.25.
      if (t < T / 2) return js_pow(base(t / (T / 2)), p);
      return js_pow(base((T - t) / (T / 2)), p);
  }
  return 0;
}

double whip_speed(WhipShape shape, double t, double T, double p, double k) {
  // Maps the shape's 0 to 1 onto speeds 1 to k, then flattens what is below 1.4 to normal speed.
  // With k = 3 a shape of 0.1 gives 1.2 and becomes 1, while 0.5 gives 2 and stays. Because of
  // this jump whip_curve searches for k instead of using a closed formula.
  double v = 1 + (k - 1) * whip_shape(shape, t, T, p);
  return v < 1.4 ? 1 : v;
}

double whip_integral(WhipShape shape, double T, double p, double k) {
  // Midpoint sum of speed over output time, which is the source time the whip uses up. whip_curve
  // repeats the same expression for its table, so the two have to change together.
  double dt = T / kSteps;
  double sum = 0;
  for (int i = 0; i < kSteps; ++i) sum = sum + dt * whip_speed(shape, (i + 0.5) * dt, T, p, k);
  return sum;
}

double whip_stretch_median(const std::vector<double>& stretch) {
  double c = static_cast<double>(stretch.size());
  // With 10 values lo is 2, the slice holds indices 2 to 7, and the fourth smallest of those six
  // is returned.
  double lo = std::floor(0.2 * c);
  std::vector<double> kept = js_slice(stretch, lo, js_max(lo + 1, c - lo));
  if (kept.empty()) return 0;
  return sorted_copy(kept)[kept.size() / 2];
}

WhipCurve whip_curve(WhipShape shape, double T, uint32_t frame_count, double R, double p) {
  WhipCurve c;
  double S = frame_count / R;
  // The exact scale if no speed were flattened: the shape averages 1 / (p + 1) over the whip, so T
  // = 1, S = 2 and p = 2 give 1 + 3 * 1 = 4. A whip with less source than output time gets 1.
  double k0 = js_max(1, 1 + (p + 1) * (S - T) / T);
  double k = k0;
  if (S > T + 1e-9) {
    // Flattening lowers the integral, so k0 is a lower bound and the search still needs an upper
    // one. It starts at 16 for k0 = 4 and doubles until it covers S or reaches the cap.
    double hi = 2 * k0 + 8;
    while (hi < 100000 && whip_integral(shape, T, p, hi) < S) hi = hi * 2;
    double lo = k0;
    double mid = k0;
    // The integral grows with k, so comparing it with S tells which half of the bracket to keep.
    for (int i = 0; i < 48; ++i) {
      mid = (lo + hi) / 2;
      if (whip_integral(shape, T, p, mid) < S) lo = mid;
      else hi = mid;
    }
    k = mid;  // the last step's midpoint, not a further one of the final bracket
  }
  c.k = k;
  double dt = T / kSteps;
  // cum[i] is the source time used up by the start of cell i; the first entry is 0 and the last is
  // the whole whip.
  std::vector<double> cum(kSteps + 1, 0.0);
  for (int i = 0; i < kSteps; ++i) cum[i + 1] = cum[i] + dt * whip_speed(shape, (i + 0.5) * dt, T, p, k);
  double total = cum[kSteps];
  c.boundary_times.reserve(frame_count + 1);
  // Targets rise with j, so `cell` carries on from the previous boundary and the table is walked
  // once. A target that rounding puts past the table's end, or a NaN one, runs to the last cell
  // and takes T.
  int cell = 0;
  for (uint32_t j = 0; j <= frame_count; ++j) {
    // Scaling by total / S makes the last boundary land on the end of the table even where the
    // search left a small difference, or where S is shorter than T and the speed stays 1.
    double target = j / R * total / S;
    while (cell < kSteps && !(cum[cell + 1] >= target)) ++cell;
    double time;
    if (cell >= kSteps) {
      time = T;
    } else {
      double width = cum[cell + 1] - cum[cell];
      // Inverse interpolation: a target a quarter of the way between the cell's two sums lies a
      // quarter of the way through its time. The width test avoids a division by zero.
      double frac = width == 0 ? 0 : (target - cum[cell]) / width;
      time = dt * (cell + frac);
    }
    c.boundary_times.push_back(js_min(time, T));
  }
  return c;
}

WhipPicks whip_picks(const WhipCurve& curve, WhipShape shape, double T, uint32_t frame_count,
                     double R, double p) {
  WhipPicks out;
  double M_d = js_round(T * R);
  // Number of output frames, at least 2, also when the product is NaN: T = 1 at R = 25 gives 25.
  uint32_t M = M_d < 2 || std::isnan(M_d) ? 2 : static_cast<uint32_t>(M_d);
  const auto& tb = curve.boundary_times;
  double last_time = tb[frame_count];
  size_t search_from = 1;  // boundaries after the previous candidate
  int64_t prev_pick = -1;
  for (uint32_t m = 0; m < M; ++m) {
    // Samples the middle of output frame m; the candidate is the source frame whose two boundaries
    // enclose that time, or the last frame when no boundary lies beyond it.
    double sample = last_time * (m + 0.5) / M;
    int64_t cand = static_cast<int64_t>(frame_count) - 1;
    for (size_t j = search_from; j <= frame_count; ++j) {
      if (tb[j] > sample) {
        cand = static_cast<int64_t>(j) - 1;
        break;
      }
    }
    // Samples rise, so boundaries before the one just found cannot match again. That boundary
    // itself stays in the search, because the next sample may fall in the same frame.
    search_from = static_cast<size_t>(cand + 1);
    int64_t pick = cand;
    // Picks rise strictly until the source runs out: candidates 4, 4 become 4, 5. The limit below
    // then repeats the last frame rather than pass it.
    if (m > 0 && pick <= prev_pick) pick = prev_pick + 1;
    if (pick > static_cast<int64_t>(frame_count) - 1) pick = static_cast<int64_t>(frame_count) - 1;
    if (pick < 0) pick = 0;
    out.picks.push_back(static_cast<uint32_t>(pick));
    prev_pick = pick;
    double v = whip_speed(shape, T * (m + 0.5) / M, T, p, curve.k);
    uint32_t blend = 1;
    // Blend follows speed within 2 to 12: speed 1.4 rounds to 1 and is raised to 2, speed 10 gives
    // 6, and from about 20 on it stays at 12. Normal speed keeps 1.
    if (v > 1.01) blend = static_cast<uint32_t>(std::clamp(js_round(0.6 * v), 2.0, 12.0));
    out.blends.push_back(blend);
  }
  return out;
}

namespace {

// The whip lengths tried, longest first: the pace's steps, or one for a tempo ramp.
std::vector<double> whip_lengths(const RampSettings& settings, bool tempo) {
  if (tempo) return {1};
  if (settings.pace == "slow") return {2, 1.5, 1};
  if (settings.pace == "medium") return {1.5, 1};
  return {1};
}

// The segments of the first whip length whose whips each cover at least 1.25 times their
// output, and that length; none when no length fits or the kind is unknown. `D` is the output
// length, `A` the anchors' length, `L` one conform frame.
struct ChosenSegments {
  std::vector<RampSegment> segs;
  double whip_length = 0;
};
std::optional<ChosenSegments> choose_segments(const RampSettings& settings, const std::string& kind, bool tempo,
                                              const std::vector<double>& lengths, double D, double A, double L) {
  for (double f : lengths) {
    std::vector<RampSegment> s;
    if (kind == "easein") {
      s = {{"whip", f, D - A}, {"normal", A, A}};
    } else if (kind == "easeout") {
      s = {{"normal", A, A}, {"whip", f, D - A}};
    } else if (kind == "middle") {
      // Tempo takes its lengths from the bar instead of `f` and gives the last whip one more
      // conform frame. `bar` may be read here because the caller sets `tempo` when it holds a
      // value.
      if (tempo) s = {{"whip", 2 * *settings.bar + L, D}};
      else s = {{"normal", 1, 1}, {"whip", 2 * f, D - 2}, {"normal", 1, 1}};
    } else if (kind == "easeinout") {
      if (tempo) s = {{"whip", *settings.bar / 2, D / 2}, {"whip", *settings.bar / 2 + L, D / 2}};
      else s = {{"whip", f, D / 2}, {"whip", f, D / 2}};
    } else {
      return std::nullopt;
    }
    // A slow ease-in with D = 3 and A = 1 has 2 s to cover: a 2 s whip would need 2.5 and fails, a
    // 1.5 s one needs 1.875 and is taken. The negated comparison also turns down NaN.
    bool usable = true;
    for (const auto& seg : s)
      if (seg.kind == "whip" && !(seg.covered_s >= 1.25 * seg.output_s)) usable = false;
    if (usable) return ChosenSegments{std::move(s), f};
  }
  return std::nullopt;
}

// The segments as runs of the `nS` window frames at rate `R`: each covers its own rounded
// frames, the last what is left.
std::vector<Part> ramp_parts(const std::vector<RampSegment>& segs, double R, int64_t nS) {
  std::vector<Part> parts;
  int64_t acc = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    Part p;
    p.kind = segs[i].kind;
    p.output_s = segs[i].output_s;
    p.first = acc;
    // Giving the last part the remainder keeps the sum at nS whatever the rounding did. With 100
    // frames at 25, a whip covering 3 s takes 75 and the closing second gets 25.
    p.count = i + 1 < segs.size() ? static_cast<int64_t>(js_round(segs[i].covered_s * R)) : nS - acc;
    p.index = i;
    p.total = segs.size();
    acc += p.count;
    parts.push_back(p);
  }
  return parts;
}

// A weak whip at the head or tail of the window reaches out into the footage beside it, half a
// second at a time (up to 15 s, the room there is), while that raises its motion by more than
// 1 %; the plan notes what it did or why the whip stays weak. `W` is the window start,
// `last_frames` the footage's frame count (infinite when unknown).
void nudge_whip(RampPlan& plan, Part& p, const RampSettings& settings, const RampWindow& w, int64_t W,
                double last_frames) {
  const double fps = w.fps;
  const double R = w.conform_fps;
  const double thr = settings.weakWhipThreshold;
  enum { None, Head, Tail } edge = None;
  // A part that is alone counts as the head, so it grows backwards and not at its end.
  if (p.index == 0) edge = Head;
  else if (p.index + 1 == p.total) edge = Tail;
  double room = 0;
  if (edge == Head) room = static_cast<double>(W + p.first);
  else if (edge == Tail) room = last_frames - static_cast<double>(W + p.first + p.count);
  if (room < 0) room = 0;
  const double step = js_round(fps / 2);
  const double limit = js_min(room, js_round(15 * fps));
  auto motion_of = [&](double x) {
    // The stretch in source frames, grown on the open side by `x`, is converted to conform frames
    // because the motion series is indexed by those.
    double a = static_cast<double>(W + p.first) - (edge == Head ? x : 0);
    double b = static_cast<double>(W + p.first + p.count) + (edge == Tail ? x : 0);
    double pa = js_round(a / fps * R), pb = js_round(b / fps * R);
    double median = whip_stretch_median(js_slice(*w.motion, pa, pb));
    // Average speed of the whip times the median motion, rescaled from conform to source frames:
    // 75 frames at R = 25 shown in 1 s are 3 times speed, so a median of 4 gives 12 at 25 fps and
    // 6 at 50.
    return (x + static_cast<double>(p.count)) / R / p.output_s * median * R / fps;
  };
  double ext = 0;
  double motion = motion_of(0);
  while (motion < thr && edge != None && ext < limit) {
    double next = js_min(ext + step, limit);
    // Ends the loop when the step rounds to 0, as it does for a frame rate below 1, where `ext`
    // would otherwise stand still.
    if (!(next > ext)) break;
    double m = motion_of(next);
    if (m > motion * 1.01) {
      ext = next;
      motion = m;
    } else {
      break;
    }
  }
  if (ext > 0) {
    auto x = static_cast<int64_t>(ext);
    // Growing at the head moves the start back and leaves the end in place, so the next part still
    // joins on. `ext` is within `room`, which keeps the absolute start from passing frame 0.
    if (edge == Head) p.first -= x;
    p.count += x;
    plan.notes.push_back("whip nudged +" + format_js_fixed(ext / fps, 1) + "s → " + format_js_fixed(motion, 1) + "px");
  } else if (motion < thr) {
    std::string why = edge == None ? " (interior)"
                      : room > 0   ? " (extending adds nothing — static surrounds)"
                                   : " (no room to extend)";
    plan.notes.push_back("whip weak ~" + format_js_fixed(motion, 1) + "px" + why);
  }
  plan.whip_measured = true;
  plan.whip_motion = js_max(plan.whip_motion, motion);
}

// A whip part's pieces: its eased curve's frame picks, cut into zones where the blend changes
// (a zone holds at least two picks).
void add_whip_zones(RampPlan& plan, const Part& p, double R, double pw) {
  const auto count = static_cast<uint32_t>(std::max<int64_t>(p.count, 1));
  const WhipShape shape = shape_of(p);
  WhipCurve curve = whip_curve(shape, p.output_s, count, R, pw);
  WhipPicks wp = whip_picks(curve, shape, p.output_s, count, R, pw);
  const size_t M = wp.picks.size();
  size_t zone_start = 0;
  uint32_t zone_blend = wp.blends[0];
  auto close_zone = [&](size_t end) {
    RampPiece piece;
    piece.kind = "zone";
    // Frames are stored relative to the zone's first pick: picks 10, 13 and 17 become 0, 3 and 7
    // with a span of 8, and 10 moves into `first`.
    const uint32_t base = wp.picks[zone_start];
    for (size_t m = zone_start; m < end; ++m) piece.frames.push_back(wp.picks[m] - base);
    piece.first = p.first + base;
    piece.span = wp.picks[end - 1] - base + 1;
    piece.blend = zone_blend;
    plan.pieces.push_back(std::move(piece));
  };
  for (size_t m = 1; m < M; ++m) {
    // A change after a single pick is absorbed, and the zone keeps the blend of its first pick:
    // blends 2, 3, 3, 3 give two picks at 2 and two at 3.
    if (wp.blends[m] != zone_blend && m - zone_start >= 2) {
      close_zone(m);
      zone_start = m;
      zone_blend = wp.blends[m];
    }
  }
  close_zone(M);
}

// One piece played at `stride` and/or reversed over the window's `n` frames: its frames mapped,
// kept rising and inside the window, as a zone; a reversed blending piece takes the frames past
// its span it may blend (`lf` is the footage's last frame).
void stride_and_reverse_piece(RampPiece& piece, const RampSettings& settings, int64_t n, int64_t W, double lf) {
  const double stride = settings.playStride;
  const double top = static_cast<double>(n - 1);
  std::vector<int64_t> list;
  if (piece.kind == "normal") {
    for (uint32_t i = 0; i < piece.span; ++i) list.push_back(piece.first + i);
  } else {
    for (uint32_t f : piece.frames) list.push_back(piece.first + f);
  }
  std::vector<int64_t> mapped;
  mapped.reserve(list.size());
  for (int64_t f : list) {
    // Piece frames count played frames; the stride turns them into window frames. Reverse mirrors
    // them about the window's end: with n = 10 and stride 2, frames 0, 1, 2 become 9, 7, 5.
    double x = std::clamp(js_round(static_cast<double>(f) * stride), 0.0, top);
    if (settings.reverse) x = top - x;
    mapped.push_back(static_cast<int64_t>(x));
  }
  // The list is put back in rising order because frames are selected in source order; the render's
  // reverse filter restores the backward play.
  if (settings.reverse) std::reverse(mapped.begin(), mapped.end());
  // A stride below 1 can map neighbours to one frame, and those are pushed forward: 0, 1, 1, 2
  // becomes 0, 1, 2, 3. What this pushes past the window is dropped next.
  for (size_t i = 1; i < mapped.size(); ++i)
    if (mapped[i] <= mapped[i - 1]) mapped[i] = mapped[i - 1] + 1;
  std::vector<int64_t> keep;
  for (int64_t f : mapped)
    if (f <= n - 1) keep.push_back(f);
  piece.kind = "zone";
  piece.frames.clear();
  if (keep.empty()) {
    piece.span = 0;
  } else {
    piece.first = keep.front();
    for (int64_t f : keep) piece.frames.push_back(static_cast<uint32_t>(f - piece.first));
    piece.span = static_cast<uint32_t>(keep.back() - piece.first + 1);
  }
  piece.extra = 0;
  if (settings.reverse && piece.blend >= 2) {
    // Frames left after the span, limited to what the blend can use: blend 4 with 2 frames left
    // takes 2, with 10 left takes 3.
    double e = lf - static_cast<double>(piece.first + W + piece.span);
    piece.extra = static_cast<uint32_t>(std::clamp(e, 0.0, static_cast<double>(piece.blend - 1)));
  }
  piece.reversed = settings.reverse;
}

}  // namespace

std::optional<RampPlan> plan_ramp_with_offset(const RampSettings& settings, const RampWindow& w,
                                              double start_offset) {
  const double R = w.conform_fps;
  const double fps = w.fps;
  double in = w.in_s;
  bool moved = false;
  // A window that starts before the first decodable frame starts at that frame.
  if (std::isfinite(in) && std::isfinite(start_offset) && fps > 0 && start_offset - in >= 0.5 / fps) {
    in = start_offset;
    moved = true;
  }
  // Frame counts: the window's, and the ones played at the stride.
  double n_d = js_max(js_round((w.out_s - in) * fps), 2);
  // A rate or time that is not a number would make the casts below undefined, so there is no plan.
  if (!std::isfinite(n_d) || !(R > 0)) return std::nullopt;
  const double stride = settings.playStride;
  double nS_d = n_d;
  // Stride 2 over 100 frames plays floor(99 / 2) + 1 = 50 of them; the segments are then sized
  // from this count.
  if (stride != 1) nS_d = js_max(std::floor((n_d - 1) / stride) + 1, 2);
  const auto n = static_cast<int64_t>(n_d);
  const auto nS = static_cast<int64_t>(nS_d);
  const double D = nS_d / R;
  // Anchors.
  const bool short_window = D <= 8;
  double A = short_window ? 1 : 2;
  if (w.kind == "middle") A = 1;
  const bool tempo = settings.bar.has_value() && (w.kind == "easeinout" || w.kind == "middle");
  const double L = 1 / R;
  auto chosen = choose_segments(settings, w.kind, tempo, whip_lengths(settings, tempo), D, A, L);
  if (!chosen) return std::nullopt;
  const std::vector<RampSegment>& segs = chosen->segs;
  const double won = chosen->whip_length;

  RampPlan plan;
  plan.source_path = w.input_path;
  plan.source_fps = fps;
  plan.short_window = short_window;
  for (const auto& s : segs) plan.fixed_length = plan.fixed_length + s.output_s;
  if (won != settings.paceWhipSeconds) plan.stepped_pace = pace_word_for(won);
  std::string pace = tempo ? "tempo" + format_js_number(js_round(240 / *settings.bar)) : pace_word_for(won);
  plan.output_path = w.base_path + ramp_suffix_text(stride, settings.reverse) + "_" + pace + ".mov";
  // A start moved to the first decodable frame rounds down, so a fraction such as 0.6 does not
  // skip that frame.
  const double W_d = moved ? std::floor(in * fps) : js_round(in * fps);
  plan.window_start = static_cast<int64_t>(W_d);
  const int64_t W = plan.window_start;
  std::vector<Part> parts = ramp_parts(segs, R, nS);
  const double last_frames = w.duration_s == 0 ? kInf : std::floor(w.duration_s * fps);
  // Widening is limited to plain forward play, since the stride and reverse mapping clamps frames
  // to the window and would cut the added footage off again.
  if (stride == 1 && !settings.reverse && w.motion != nullptr && settings.weakWhipThreshold > 0) {
    for (auto& p : parts)
      if (p.kind == "whip") nudge_whip(plan, p, settings, w, W, last_frames);
  }
  // The speed ratio: the fastest whip's.
  double ratio = -kInf;
  for (const auto& p : parts)
    if (p.kind == "whip") ratio = js_max(ratio, static_cast<double>(p.count) / R / p.output_s);
  plan.speed_ratio = ratio;
  for (const auto& p : parts) {
    if (p.kind == "whip") {
      add_whip_zones(plan, p, R, settings.easingPower);
      continue;
    }
    RampPiece piece;
    piece.kind = "normal";
    piece.first = p.first;
    piece.span = static_cast<uint32_t>(std::max<int64_t>(p.count, 0));
    plan.pieces.push_back(std::move(piece));
  }
  if (stride != 1 || settings.reverse) {
    // With no known duration the window's end stands in for the footage's end, so a reversed blend
    // takes nothing beyond it.
    const double lf = w.duration_s == 0 ? static_cast<double>(W + n) : last_frames;
    for (auto& piece : plan.pieces) stride_and_reverse_piece(piece, settings, n, W, lf);
    // A concat input without frames has nothing to show, so emptied pieces leave the plan before
    // the render counts them.
    std::erase_if(plan.pieces, [](const RampPiece& p) { return p.span == 0; });
  }
  return plan;
}

std::optional<RampPlan> plan_ramp(const EngineRunContext& ctx, const RampSettings& settings,
                                  RampWindow w) {
  w.conform_fps = ctx.fps;
  return plan_ramp_with_offset(settings, w, probe_start_offset(ctx.probe_program, w.input_path));
}

}  // namespace vl
