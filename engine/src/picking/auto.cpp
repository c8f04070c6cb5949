/*
 * Rewrites a clip's list of moments in one of two ways, chosen by choose_auto: splitting usable
 * moments where the camera stops moving, or adding extras over calm stretches. Both paths turn the
 * entries into windows in seconds, work on those spans, and convert the results back to frames
 * with moment_from_window. Each builds a new list beside the old one, because windows[i] belongs
 * to entries[i] and the old order must hold until the loop ends. The new list is sorted by start
 * frame before it replaces the old.
 */
#include "picking/auto.h"

#include <algorithm>
#include <cmath>

#include "curve/coverage.h"
#include "base/jsarr.h"
#include "base/stats.h"

namespace vl {

namespace {

// round(x * 100) / 100 of the value taken or-zero.
double round2(double x) { return js_round(or_zero(x) * 100) / 100; }

double span_length(const SecondsSpan& s) { return s.second - s.first; }

// The sort is stable, so entries with the same start frame keep the order in which they were
// added.
void sort_by_start(std::vector<MomentEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MomentEntry& a, const MomentEntry& b) {
    return a.moment.startFrame < b.moment.startFrame;
  });
}

// Frames of the clip where the camera keeps moving, or nothing when the clip never moves enough
// to split (the smoothed motion's upper quartile stays below 0.3).
struct FlightFrames {
  bool split = false;
  std::vector<uint8_t> moving;
};

// Needs at least one value, since n - 1 is used as an index limit; drone_split calls it only with
// three or more. Each frame gets the median of up to 11 frames centred on it, which removes short
// spikes and dips before the threshold is taken.
FlightFrames flight_frames(const std::vector<double>& meanMotion) {
  const size_t n = meanMotion.size();
  std::vector<double> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = round2(meanMotion[i]);
  std::vector<double> m(n);
  for (size_t i = 0; i < n; ++i) {
    size_t from = i >= 5 ? i - 5 : 0;
    size_t to = std::min(i + 6, n);
    m[i] = median(std::vector<double>(a.begin() + static_cast<std::ptrdiff_t>(from),
                                      a.begin() + static_cast<std::ptrdiff_t>(to)));
  }
  std::vector<double> sorted = sorted_copy(m);
  size_t at = std::min(n - 1, static_cast<size_t>(std::floor(0.75 * static_cast<double>(n - 1))));
  double p75 = sorted[at];
  FlightFrames f;
  if (p75 < 0.3) return f;
  f.split = true;
  f.moving.resize(n);
  // The threshold follows the clip's own motion: with p75 = 2.0, frames whose smoothed motion is
  // 0.6 or more count as moving.
  for (size_t i = 0; i < n; ++i) f.moving[i] = m[i] >= 0.3 * p75 ? 1 : 0;
  return f;
}

// The flight segments of one window: runs of moving frames inside it lasting 3 s or more, or the
// window itself when there are none.
std::vector<SecondsSpan> sub_windows(const SecondsSpan& win, const FlightFrames& flight,
                                     double fps) {
  if (!flight.split) return {win};
  std::vector<SecondsSpan> out;
  const size_t n = flight.moving.size();
  bool open = false;
  size_t u = 0, v = 0;
  // Ends the open run at v, its last moving frame, and keeps it only if it is long enough. At 25
  // fps frames 0 to 75 give exactly 3.0 s and stay, while frames 0 to 74 give 2.96 s and are
  // dropped.
  auto close = [&] {
    if (!open) return;
    SecondsSpan s{round2(static_cast<double>(u) / fps), round2(static_cast<double>(v) / fps)};
    if (span_length(s) >= 3.0) out.push_back(s);
    open = false;
  };
  for (size_t f = 0; f < n; ++f) {
    double t = round2(static_cast<double>(f) / fps);
    bool inside = t >= win.first && t <= win.second;
    if (inside && flight.moving[f]) {
      if (!open) {
        open = true;
        u = f;
      }
      v = f;
    } else {
      close();
    }
  }
  // A run that lasts to the final frame meets no still frame to end it, so it is closed here.
  close();
  if (out.empty()) return {win};
  return out;
}

void drone_split(const EngineOptions& options, const ClipAnalysis& analysis,
                 std::vector<MomentEntry>& entries, double fps, double source_fps,
                 double duration) {
  const std::vector<double>& meanMotion = analysis.curve.meanMotion;
  const bool noSplit = !(fps > 0) || meanMotion.size() < 3;
  FlightFrames flight;
  // When this is skipped, flight.split stays false and sub_windows hands each window back whole,
  // so the entries pass through unchanged.
  if (!noSplit) flight = flight_frames(meanMotion);

  std::vector<SecondsWindow> windows =
      windows_to_seconds(options, entries, false, source_fps, duration, fps);
  std::vector<MomentEntry> rebuilt;
  for (size_t i = 0; i < entries.size(); ++i) {
    const MomentEntry& entry = entries[i];
    const SecondsWindow& w = windows[i];
    if (w.low) {
      rebuilt.push_back(entry);
      continue;
    }
    SecondsSpan win{w.start, w.end};
    std::vector<SecondsSpan> subs = sub_windows(win, flight, fps);
    if (subs.size() == 1 && std::fabs(subs[0].first - win.first) <= 1e-9 &&
        std::fabs(subs[0].second - win.second) <= 1e-9) {
      // The original entry is kept rather than rebuilt, because moment_from_window would drop its
      // extras and recompute its frames.
      rebuilt.push_back(entry);
      continue;
    }
    size_t longest = 0;
    // The comparison uses >=, so the later segment wins a tie: lengths 4, 5 and 5 choose index 2.
    for (size_t k = 1; k < subs.size(); ++k)
      if (span_length(subs[k]) >= span_length(subs[longest])) longest = k;
    for (size_t k = 0; k < subs.size(); ++k) {
      MomentEntry part;
      part.moment = moment_from_window(entry.moment, subs[k].first, subs[k].second,
                                       options.edgeInsetSeconds, fps);
      // Only the longest segment inherits the primary mark; otherwise one primary moment would
      // turn into several.
      part.primary = k == longest ? entry.primary : 0;
      rebuilt.push_back(std::move(part));
    }
  }
  sort_by_start(rebuilt);
  entries = std::move(rebuilt);
}

std::vector<FrameSpan> calm_extras(const EngineOptions& options, const ClipAnalysis& analysis,
                                   std::vector<MomentEntry>& entries, double fps,
                                   double source_fps, double duration) {
  std::vector<SecondsWindow> windows =
      windows_to_seconds(options, entries, false, source_fps, duration, fps);
  std::vector<SecondsSpan> usable;
  for (const SecondsWindow& w : windows)
    if (!w.low) usable.emplace_back(w.start, w.end);

  const std::vector<float>& baseLevel = analysis.curve.baseLevel;
  const size_t n = baseLevel.size();
  // This and the later early returns happen before the entries are touched, so an empty result
  // from them means the list is unchanged.
  if (n < 2 || !(fps > 0)) return {};
  // The rounded step sets the window length: 25 fps gives 0.04 and w = 50, while 30 fps gives 0.03
  // and w = 67, not 60. At 250 fps the step rounds to 0 and the function stops.
  const double step = round2(1 / fps);
  if (!(step > 0)) return {};
  std::vector<double> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = round2(baseLevel[i]);
  const size_t w = static_cast<size_t>(std::max<int64_t>(round_frames(2 / step), 2));
  // The summary is read without a check here; choose_auto calls this function only when it is
  // present.
  const double thr = 0.5 * analysis.pick_summary->bar;

  std::vector<uint8_t> calm(n, 0);
  // A low mean marks all w frames of its window, including single frames above the threshold. A
  // series shorter than w never enters the loop and has no calm frames.
  for (size_t i = w - 1; i < n; ++i) {
    double sum = 0;
    for (size_t j = i + 1 - w; j <= i; ++j) sum += b[j];
    if (sum / static_cast<double>(w) <= thr)
      std::fill(calm.begin() + static_cast<std::ptrdiff_t>(i + 1 - w),
                calm.begin() + static_cast<std::ptrdiff_t>(i + 1), 1);
  }

  std::vector<SecondsSpan> candidates;
  for (size_t s = 0; s < n;) {
    if (!calm[s]) {
      ++s;
      continue;
    }
    size_t e = s;
    while (e + 1 < n && calm[e + 1]) ++e;
    SecondsSpan piece{round2(static_cast<double>(s) / fps), round2(static_cast<double>(e) / fps)};
    // Subtraction applies its margin only to remainders of pieces that were cut, so the length
    // test below is needed for untouched ones. At 25 fps a run of 50 frames spans 1.96 s and fails
    // it; 51 frames span 2.0 s and pass.
    for (const SecondsSpan& p : subtract_windows({piece}, usable, 2.0))
      if (span_length(p) >= 2.0) candidates.push_back(p);
    s = e + 1;
  }
  if (candidates.empty()) return {};

  // The extras are modelled on the first primary entry, or on the first entry if none is primary.
  // The list must not be empty.
  const MomentEntry* tmpl = &entries.front();
  for (const MomentEntry& e : entries)
    if (e.primary) {
      tmpl = &e;
      break;
    }
  const PickedMoment templ = tmpl->moment;

  std::vector<MomentEntry> rebuilt;
  for (size_t i = 0; i < entries.size(); ++i) {
    const MomentEntry& entry = entries[i];
    // Only low entries that are not primary give way to calm stretches; a low primary stays whole
    // even where it overlaps one.
    if (windows[i].low && !entry.primary) {
      for (const SecondsSpan& p :
           subtract_windows({{windows[i].start, windows[i].end}}, candidates, 0)) {
        // With a low window of 0 to 10 s and a calm stretch of 2 to 9.7 s, the part from 0 to 2 s
        // stays and the last 0.3 s is dropped. A low window that is fully covered disappears.
        if (!(span_length(p) >= 0.5)) continue;
        MomentEntry part;
        part.moment =
            moment_from_window(entry.moment, p.first, p.second, options.edgeInsetSeconds, fps);
        part.primary = 0;
        rebuilt.push_back(std::move(part));
      }
    } else {
      rebuilt.push_back(entry);
    }
  }

  std::vector<FrameSpan> added;
  for (const SecondsSpan& c : candidates) {
    MomentEntry extra;
    extra.moment = moment_from_window(templ, c.first, c.second, options.edgeInsetSeconds, fps);
    PickedMoment& m = extra.moment;
    // The copied template still holds another moment's grade, score and detail, so these are
    // overwritten before the extra is stored.
    m.grade = "review";
    m.score = 0;
    m.confident = 0;
    m.floorRelaxed = 0;
    m.kind = 0;
    m.detail.reset();
    m.turnKind = 2;
    m.turnSeconds = 0;
    extra.primary = 0;
    // The frame range must be recorded before the next line, since m refers into the extra that is
    // moved away there.
    added.emplace_back(m.startFrame, m.endFrame);
    rebuilt.push_back(std::move(extra));
  }
  sort_by_start(rebuilt);
  entries = std::move(rebuilt);
  return added;
}

}  // namespace

std::vector<SecondsSpan> subtract_windows(const std::vector<SecondsSpan>& pieces,
                                          const std::vector<SecondsSpan>& cuts, double margin) {
  std::vector<SecondsSpan> current = pieces;
  for (const SecondsSpan& cut : cuts) {
    const double cs = cut.first, ce = cut.second;
    std::vector<SecondsSpan> next;
    for (const SecondsSpan& p : current) {
      const double ps = p.first, pe = p.second;
      // Windows that merely touch do not overlap, and a piece that is not cut is kept however
      // short it is.
      if (!(ce > ps && cs < pe)) {
        next.push_back(p);
        continue;
      }
      // Cutting 3 to 9 out of 0 to 10 with margin 2 keeps 0 to 3 and drops the 1 s remainder on
      // the right.
      if (cs - ps > margin) next.emplace_back(ps, cs);
      if (pe - ce > margin) next.emplace_back(ce, pe);
    }
    current = std::move(next);
  }
  return current;
}

PickedMoment moment_from_window(const PickedMoment& tmpl, double s, double e, double inset,
                                double fps) {
  PickedMoment m = tmpl;
  m.extras.reset();
  // For the window 2 to 5 s, inset 0.2 and 25 fps, the frames are 1.8 * 25 = 45 and 5.2 * 25 =
  // 130.
  m.startFrame = round_frames((s - inset) * fps);
  m.endFrame = round_frames((e + inset) * fps);
  return m;
}

std::vector<FrameSpan> choose_auto(const EngineOptions& options, const ClipAnalysis& analysis,
                                   std::vector<MomentEntry>& entries, uint8_t preset, double fps,
                                   double source_fps, double duration) {
  if (options.drone && !analysis.curve.meanMotion.empty() && !entries.empty())
    drone_split(options, analysis, entries, fps, source_fps, duration);

  // The drone split and the calm extras exclude each other, and split parts are not reported as
  // extras, so a drone clip returns an empty list.
  if (analysis.pick_summary && preset <= 1 && !options.noExtras && !options.drone &&
      options.moments.all && !entries.empty())
    return calm_extras(options, analysis, entries, fps, source_fps, duration);
  return {};
}

}  // namespace vl
