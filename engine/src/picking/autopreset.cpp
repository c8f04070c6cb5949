/*
 * Chooses one of four presets for a clip by trying them. A probe curve gives a motion level, the
 * allowed preset nearest to it starts, and each run's result is either accepted or replaced by a
 * run with the next higher preset. The run context is shared by all attempts: it carries the curve
 * switches into the probe, and its pending lines and log are cut back before each attempt. The
 * accepted result then goes through choose_auto, unless review is forced.
 */
#include "picking/autopreset.h"

#include <cmath>
#include <cstdlib>

#include "curve/curve.h"
#include "base/jsarr.h"
#include "measure/measure.h"
#include "base/stats.h"

namespace vl {

// The row order matters: a preset is its index here, and stepping up means moving to a higher
// index.
const std::array<AutoPresetRow, 4>& auto_preset_table() {
  static const std::array<AutoPresetRow, 4> table{{
      {"smooth", 1.0, 2.5, 4.0, 1.0, false},
      {"moderate", 1.6, 3.5, 6.0, 0.0, true},
      {"action", 2.5, 5.0, 9.0, 0.0, true},
      {"shaky", 3.5, 7.0, 12.0, 0.0, true},
  }};
  return table;
}

namespace {

void set_guards(EngineOptions& o, bool on) {
  o.noFalseStart = on;
  o.flashFilter = on;
  o.keepShort = on;
  o.endBlank = on;
}

// The options' curve switches as the curve pass reads them from the run context.
void hand_curve_switches(EngineRunContext& ctx, const EngineOptions& o) {
  ctx.analysis.dirWeight = o.dirWeight;
  ctx.analysis.flashFilter = o.flashFilter;
  ctx.analysis.endBlank = o.endBlank;
}

}  // namespace

// The at() call throws for a preset above 3, so every other function may pass the number through
// unchecked.
EngineOptions auto_preset_options(const EngineOptions& options, uint8_t preset) {
  const AutoPresetRow& row = auto_preset_table().at(preset);
  EngineOptions o = options;
  o.floor = row.floor;
  o.barMax = row.barmax;
  o.maxScore = row.maxscore;
  o.dirWeight = row.dirweight;
  set_guards(o, row.guards);
  o.momentMinSrc = options.momentMinSrc ? *options.momentMinSrc : 2.0;
  // The list is cleared only in the copy; choose_auto_preset keeps reading the allowed presets
  // from the original options when it steps up.
  o.autoPresets.clear();
  return o;
}

// These numbers and guards equal the "moderate" row, so a change to one does not carry over to the
// other.
EngineOptions auto_probe_options(const EngineOptions& options) {
  EngineOptions o = options;
  o.maxScore = 6.0;
  o.floor = 1.6;
  o.barMax = 3.5;
  o.dirWeight = 0.0;
  set_guards(o, true);
  return o;
}

int auto_probe_level(const std::vector<float>& baseLevel) {
  const size_t n = baseLevel.size();
  if (n == 0) return 3;
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = js_round(or_zero(baseLevel[i]) * 100) / 100;
  double v = values[0];
  if (n > 1) {
    std::vector<double> sorted = sorted_copy(values);
    // Takes the value four fifths of the way up the sorted list: with 10 values the index is 8,
    // the second largest.
    v = sorted[std::min(n - 1, static_cast<size_t>(std::floor(0.8 * static_cast<double>(n))))];
  }
  // Each limit passed adds one level: 1.51 gives 0, 1.52 gives 1, 3 gives 2 and 10 gives 3.
  return (v >= 1.52 ? 1 : 0) + (v >= 3 ? 1 : 0) + (v >= 10 ? 1 : 0);
}

// With presets 0 and 2 allowed and level 1, both are at distance 1 and the smaller, 0, wins the
// tie. Without drone it is then raised to 2, because 2 is in the list. With only 0 and 1 allowed a
// start of 0 stays, and an empty list gives 0.
uint8_t auto_start_preset(const std::vector<uint8_t>& allowed, int level, bool drone) {
  uint8_t start = allowed.empty() ? 0 : allowed.front();
  int best = -1;
  for (uint8_t p : allowed) {
    int d = std::abs(static_cast<int>(p) - level);
    if (best < 0 || d < best || (d == best && p < start)) {
      best = d;
      start = p;
    }
  }
  if (start == 0 && !drone) {
    bool tolerant = false;
    for (uint8_t p : allowed) tolerant = tolerant || p == 2 || p == 3;
    if (tolerant) {
      std::optional<uint8_t> other;
      for (uint8_t p : allowed)
        if (p != 0 && (!other || p < *other)) other = p;
      if (other) start = *other;
    }
  }
  return start;
}

// The list need not be sorted: from 3, 1, 2 with current 1 the result is 2.
std::optional<uint8_t> auto_next_preset(const std::vector<uint8_t>& allowed, uint8_t current) {
  std::optional<uint8_t> next;
  for (uint8_t p : allowed)
    if (p > current && (!next || p < *next)) next = p;
  return next;
}

bool auto_low_outweighs(const std::vector<SecondsWindow>& windows) {
  // The comparison is strict, so equal coverage accepts the current preset.
  return covered_seconds_where(windows, 1) > covered_seconds_where(windows, 0);
}

Result<AcceptedAutoPreset> choose_auto_preset(const EngineOptions& options, EngineRunContext& ctx,
                                      Writer& out, const AutoClipInput& clip,
                                      const ClipGuardRun& run) {
  // 1. Probe: the curve under the probe preset, without the source (no arc probe).
  static const std::vector<AnalysisFrame> no_records;
  const std::vector<AnalysisFrame>& records = clip.records ? *clip.records : no_records;
  // The switches must be in the context before the next line, because the curve pass reads them
  // from there and not from the options.
  hand_curve_switches(ctx, auto_probe_options(options));
  MotionCurve probe = build_motion_curve(ctx, records, std::nullopt, clip.analysisWidth);
  const int level = auto_probe_level(probe.baseLevel);

  // 2. Starting preset.
  const uint8_t start = auto_start_preset(options.autoPresets, level, options.drone);

  // 3. Every run starts from the same pending lines.
  const size_t lines_mark = ctx.pending_lines.size();
  const size_t log_mark = ctx.pending_log.size();

  uint8_t current = start;
  // The loop ends because each step strictly raises the preset, and without a higher allowed one
  // the current run is accepted even if low moments dominate.
  for (;;) {
    // Drops what a rejected run added but keeps lines that were pending before the choice began;
    // on the first pass there is nothing to cut.
    if (ctx.pending_lines.size() > lines_mark) ctx.pending_lines.resize(lines_mark);
    if (ctx.pending_log.size() > log_mark) ctx.pending_log.resize(log_mark);

    // 4. Run the current preset.
    EngineOptions preset_opts = auto_preset_options(options, current);
    Result<ClipGuardResult> ran = run(preset_opts);
    // A failure ends the choice at once, without trying a higher preset or printing the pending
    // lines.
    if (!ran.ok()) return err(ran.error());

    // 5./6. Step up while the low moments cover more than the usable ones.
    std::optional<uint8_t> next = auto_next_preset(options.autoPresets, current);
    if (next) {
      std::vector<SecondsWindow> windows =
          windows_to_seconds(preset_opts, ran.value().moments, clip.forceReview, clip.sourceFps,
                             clip.duration, ctx.fps);
      if (auto_low_outweighs(windows)) {
        current = *next;
        continue;
      }
    }

    // 7. Acceptance.
    for (const std::string& line : ctx.pending_lines) print_line(out, line);
    // Cleared so that the lines just printed are not pending any more; the pending log is left in
    // the context.
    ctx.pending_lines.clear();

    AcceptedAutoPreset choice;
    choice.preset = current;
    choice.name = std::string(auto_preset_table()[current].name);
    choice.steppedUp = current != start;
    choice.options = std::move(preset_opts);
    choice.analysis = std::move(ran.value().analysis);
    // The moments must be moved in before choose_auto below, which rewrites them in place.
    choice.moments = std::move(ran.value().moments);

    // 8. Drone split and calm extras, unless the clip is forced to review.
    if (!clip.forceReview)
      choice.extras = choose_auto(choice.options, choice.analysis, choice.moments, current,
                                  ctx.fps, clip.sourceFps, clip.duration);
    return choice;
  }
}

Result<AcceptedAutoPreset> run_auto_preset_choice(const EngineOptions& options, EngineRunContext& ctx,
                                          Writer& out, const std::vector<AnalysisFrame>& frames,
                                          double analysisWidth, const std::string& sourcePath,
                                          double sourceFps, double durationSeconds,
                                          const std::string& cacheDir, bool forceReview) {
  std::optional<std::vector<LumaKeyframe>> luma;
  AutoClipInput clip;
  clip.records = &frames;
  clip.analysisWidth = analysisWidth;
  clip.sourceFps = sourceFps;
  clip.duration = durationSeconds;
  clip.forceReview = forceReview;
  // The lambda holds references to this function's locals, which works because it is only called
  // before choose_auto_preset returns. The luma slot lives outside it so that its content lasts
  // from one run to the next.
  return choose_auto_preset(options, ctx, out, clip, [&](const EngineOptions& preset_options) {
    return apply_clip_guards(preset_options, ctx, out, frames, analysisWidth, sourcePath, sourceFps,
                             durationSeconds, cacheDir, luma, false);
  });
}

}  // namespace vl
