/*
 * Measures a finished trim again, lets a picker choose the steady window, and compares that window
 * with the whole trim. A window that reaches both ends leaves the trim alone, one under a second
 * asks for a review, and anything else is re-encoded to a work file that takes the trim's place
 * after its duration is checked. The picker is a parameter, so the judging and cutting steps do
 * not depend on how the window is found. A separate probe helper finds the key frame at which a
 * stream copy began.
 */
#include "render/qcfix.h"

#include <unistd.h>

#include <cmath>

#include "base/leftovers.h"
#include "setup/context.h"
#include "curve/curve.h"
#include "media/encode.h"
#include "media/ffmpeg.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "measure/measure.h"
#include "measure/secondcheck.h"
#include "picking/pick.h"
#include "render/render.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vl {

namespace {

// Suffix of the trim's analysis result file (7 characters), stored scrambled.
std::string result_suffix() { return unscramble_literal("\x74\x2b\x39\x74\x2e\x28\x3c"); }

}  // namespace

// Halving before the rounding and doubling after it gives an even height: A = 500 for 1920 x 1080
// gives 281.25, then 140.625, 141 and 282.
double qc_result_height(double A, double width, double height) {
  return js_round(A * height / width / 2) * 2;
}

Result<QcOutcome> render_qc_fix(EngineRunContext& ctx, const EncodeSource& source,
                                const std::string& trim, const PickParams& params,
                                double analysis_width) {
  PickParams settings = params;
  QcPicker pick = [&ctx, settings](const std::vector<AnalysisFrame>& frames, double A) {
    ClipAnalysis analysis;
    analysis.curve = build_motion_curve(ctx, frames, std::nullopt, A);
    analysis.guard_mask.assign(frames.size(), 0);
    PickEnv env;
    env.fps = ctx.fps;
    // An infinite distance for each pair means that no stretch can come out as close to another
    // one.
    env.duplicate_distance = [](const std::string&, int64_t, int64_t, int64_t, int64_t) {
      return INFINITY;
    };
    PickedMoment m = pick_moments(env, analysis, settings, MomentCount{false, 1});
    return QcWindow{m.startFrame, m.endFrame};
  };
  return render_qc_fix_with(ctx, source, trim, analysis_width, pick);
}

Result<QcOutcome> render_qc_fix_with(EngineRunContext& ctx, const EncodeSource& source,
                                     const std::string& trim, double analysis_width,
                                     const QcPicker& pick) {
  auto probe = probe_media_with(ctx.probe_program, trim);
  if (!probe.ok()) return err(probe.error());

  const std::string result = trim + result_suffix();
  auto A = run_analysis_tool(ctx, trim, result, false, false, probe->width, analysis_width);
  if (!A.ok()) {
    ::unlink(result.c_str());
    return err(A.error());
  }
  double H = qc_result_height(*A, probe->width, probe->height);
  // The height must come from the width the tool returned, not from the requested analysis_width,
  // so that both describe the same records. The result file is removed before the outcome is
  // looked at, so a parse failure leaves none behind.
  auto frames = parse_analysis_result(result, *A, H, result_frame_cap(probe->duration, ctx.fps));
  ::unlink(result.c_str());
  if (!frames.ok()) return err(frames.error());

  const double n = static_cast<double>(frames->size());
  QcWindow window = pick(*frames, *A);
  const double r = ctx.fps;
  const double start = static_cast<double>(window.first) / r;
  const double end = static_cast<double>(window.end) / r;
  const double length = n / r;

  QcOutcome outcome;
  // Up to 0.35 s may be lost at each end without a re-cut. In a 10 s trim, a window of 0.3 to 9.7
  // s passes, while 0.5 to 9.7 s goes on to be cut to 9.2 s.
  if (start <= 0.35 && end >= length - 0.35) {
    outcome.verdict = "clean";
    return outcome;
  }
  if (end - start < 1) {
    outcome.verdict = "review";
    return outcome;
  }

  // The re-cut is a work file until it replaces the trim: hidden, and named as unfinished.
  const std::string recut = trim_part_path(trim, "qcfix.part");
  // Once the claim succeeds, each later exit that does not rename the work file has to remove it.
  auto claimed = claim_part_file(recut);
  if (!claimed.ok()) return err(claimed.error());
  auto input = run_ffmpeg(ctx, trim, ctx.encoder_program);
  if (!input.ok()) {
    remove_own_file(recut);
    return err(input.error());
  }
  // Leading commas would put an empty entry at the front of the -vf chain, which ffmpeg rejects.
  std::string filter = setparams_filter(source);
  while (!filter.empty() && filter.front() == ',') filter.erase(0, 1);
  std::vector<std::string> args{"-hide_banner", "-y", "-ss", format_js_fixed(start, 3), "-t",
                                format_js_fixed(end - start, 3)};
  args.insert(args.end(), input->begin(), input->end());
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  auto codec = encoder_args(source, ctx, "150M");
  args.insert(args.end(), codec.begin(), codec.end());
  auto colour = color_args(source);
  args.insert(args.end(), colour.begin(), colour.end());
  args.insert(args.end(), {"-an", "-map_metadata", "0"});
  auto container = container_args();
  args.insert(args.end(), container.begin(), container.end());
  args.insert(args.end(), {"-movflags", "+faststart+write_colr", recut});

  auto run = run_encode(ctx, args);
  if (!run.ok()) {
    remove_own_file(recut);
    return err(run.error());
  }
  // The re-cut replaces the trim only once it is checked: a run that ended early (or a file
  // that is not what it wrote) leaves the trim as it was, for review.
  bool verified = false;
  if (run->success()) {
    auto probed = probe_media_with(ctx.probe_program, recut);
    // An unreadable duration counts as 0 and so fails the check below, since at least one second
    // was asked for.
    double rendered = probed.ok() && !std::isnan(probed->duration) ? probed->duration : 0;
    // Both lengths are compared in whole frames with a slack of two: 9.2 s at 30 fps is 276
    // frames, so 274 to 278 pass.
    verified = probed.ok() && std::fabs(js_round((end - start) * r) - js_round(rendered * r)) <= 2;
  }
  if (!verified) {
    remove_own_file(recut);
    outcome.verdict = "review";
    return outcome;
  }
  auto renamed = rename_over(recut, trim);
  if (!renamed.ok()) {
    remove_own_file(recut);
    return err(renamed.error());
  }
  outcome.verdict = "fixed";
  outcome.head_cut = round_fixed(2, start);
  outcome.tail_cut = round_fixed(2, length - end);
  outcome.new_start = round_fixed(3, start);
  outcome.new_end = round_fixed(3, end);
  return outcome;
}

std::vector<double> parse_keyframe_lines(std::string_view text) {
  std::vector<double> out;
  for (std::string_view line : split_at(text, '\n')) {
    size_t comma = line.find(',');
    if (comma != std::string_view::npos) line = line.substr(0, comma);
    // Blank lines must go before the parse, because ECMAScript number rules turn blank text into
    // 0, which would add a key frame at the clip's start.
    if (trim_js_space(line).empty()) continue;
    double t = parse_js_number(line);
    if (std::isfinite(t)) out.push_back(t);
  }
  return out;
}

std::optional<double> trim_keyframe_origin(EngineRunContext& ctx, const std::string& clip,
                                           double in) {
  // For in = 10 the interval is "7.500%10.050"; near the clip's start the lower bound stops at 0.
  std::string interval = format_js_fixed(std::max(in - 2.5, 0.0), 3) + "%" +
                         format_js_fixed(in + 0.05, 3);
  auto run = run_tool(ctx.probe_program,
                      {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                       "-read_intervals", interval, "-show_entries", "frame=pts_time", "-of",
                       "csv=p=0", clip});
  if (!run.ok()) return std::nullopt;
  std::optional<double> best;
  for (double t : parse_keyframe_lines(utf8_lossy(run->stdout_bytes))) {
    // Taking the maximum needs no order in the output. With in = 10 and key frames at 7.9, 9.9 and
    // 10.03, the result is 9.9, since 10.03 lies past the 10.02 limit.
    if (t <= in + 0.02 && (!best || t > *best)) best = t;
  }
  return best;
}

}  // namespace vl
