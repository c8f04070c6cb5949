#include "run/deliver.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include "media/cache.h"
#include "curve/coverage.h"
#include "media/events.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "picking/pick.h"
#include "render/qcfix.h"
#include "render/rampjobs.h"
#include "base/relpath.h"
#include "render/render.h"
#include "render/report.h"
#include "run/runner.h"
#include "render/ramp_staged.h"
#include "measure/shake.h"
#include "render/steadying.h"

namespace vl {

namespace {

std::string fixed(double x, unsigned n) { return format_js_fixed(x, n); }

void print_pending(EngineRunContext& ctx, Writer& out) {
  for (const auto& line : ctx.pending_lines) print_line(out, line);
  ctx.pending_lines.clear();
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Mean of series[a, min(len, b)); none for an empty range.
std::optional<double> range_mean(const std::vector<double>& series, double a, double b) {
  double end = std::min(static_cast<double>(series.size()), b);
  if (!(a >= 0) || !(end > a)) return std::nullopt;
  size_t first = static_cast<size_t>(a);
  size_t last = static_cast<size_t>(end);
  double sum = 0;
  for (size_t i = first; i < last; ++i) sum += series[i];
  return sum / static_cast<double>(last - first);
}

// Shake mean of a moment measured on its own stretch (cached as "{hash}.shkp.json").
std::optional<double> measure_moment_shake(EngineRunContext& ctx, const DeliveryClip& clip,
                                           const std::optional<std::string>& cache_dir, double in,
                                           double out) {
  double start = js_max(in - 1, 0);
  double length = out - start + 1;
  bool hw = hardware_decoding();
  uint32_t h = 216;
  if (clip.probe.width > 0 && clip.probe.height > 0) h = shake_frame_height(clip.probe.width, clip.probe.height);
  double a = std::floor((in - start) * 25);
  double b = std::floor((out - start) * 25);
  std::optional<std::string> cache_path;
  if (cache_dir) {
    if (auto stamp = file_stamp(clip.path); stamp.ok()) {
      std::string key = file_stamp_key(stamp.value()) + "|shkpick-v2|ss" + fixed(start, 3) + "|t" +
                        fixed(length, 3) + "|a" + format_js_number(a) + "|b" + format_js_number(b) + "|h" +
                        std::to_string(h) + "|" + (hw ? "hw" : "sw") + "|" + kEngineVersion;
      cache_path = join_path({*cache_dir, cache_key_hash(key) + ".shkp.json"});
      if (auto text = read_cache_file(*cache_path, 1 << 20)) {
        auto v = parse_json(*text);
        if (v.ok() && v->is_object()) {
          const JsonValue* m = v->get("v");
          if (m != nullptr && m->is_number() && std::isfinite(m->number)) return m->number;
        }
      }
    }
  }
  ShakeRequest req;
  req.start = start;
  req.context = &ctx;
  req.clip = clip.path;
  req.duration = length;
  req.height = h;
  auto measured = shake_args(req, hw);
  if (hw && measured.ok() && measured->identical_frames > 0) measured = shake_args(req, false);
  if (!measured.ok()) return std::nullopt;
  auto mean = range_mean(shake_series(measured->pairs), a, b);
  if (mean && cache_path) {
    (void)write_atomic(*cache_path, to_json_text(JsonValue::object({{"v", JsonValue::of(*mean)}})));
  }
  return mean;
}

std::optional<double> moment_shake_mean(EngineRunContext& ctx, const DeliveryClip& clip,
                                        const std::optional<std::string>& cache_dir, double in, double out) {
  if (cache_dir) {
    if (auto stamp = file_stamp(clip.path); stamp.ok()) {
      std::string shk = cache_file_path(*cache_dir, shake_cache_key(stamp.value()), ".shk");
      if (auto bytes = read_cache_file(shk)) {
        if (decode_shake_cache(*bytes)) return shake_mean_from_cache(*bytes, in, out);
      }
    }
  }
  return measure_moment_shake(ctx, clip, cache_dir, in, out);
}

// Greatest curve level over [start, end) with ECMAScript Math.max semantics.
double peak_level(const MotionCurve* curve, int64_t start, int64_t end) {
  if (curve == nullptr) return 0;
  auto slice = js_slice(curve->level, static_cast<double>(start), static_cast<double>(end));
  double peak = -std::numeric_limits<double>::infinity();
  for (double v : slice) peak = js_max(peak, v);
  return peak;
}

bool is_aqua(const DeliveryClip& clip, const PickedMoment& m) {
  for (const auto& [s, e] : clip.auto_extras)
    if (s == m.startFrame && e == m.endFrame) return true;
  return false;
}


}  // namespace

std::string moment_label(size_t k, size_t n, const std::string& option_label) {
  if (n == 1) return option_label;
  std::string label;
  while (true) {
    label.insert(label.begin(), static_cast<char>('A' + k % 26));
    if (k < 26) break;
    k = k / 26 - 1;
  }
  return label;
}

std::pair<double, double> moment_seconds(const std::vector<MomentEntry>& moments, size_t k, bool manual,
                                         double r, double duration, double target) {
  const PickedMoment& m = moments[k].moment;
  double in = static_cast<double>(m.startFrame) / r;
  double end = static_cast<double>(m.endFrame) / r;
  double out = end;
  if (!manual) {
    double in2 = js_max(in + 0.2, 0);
    double out2 = js_min(duration, end - 0.2);
    if (!(out2 - in2 < 0.5)) {
      in = in2;
      out = out2;
    }
  }
  if (target > 0 && out - in < target) {
    double lower = k > 0 ? js_max(static_cast<double>(moments[k - 1].moment.endFrame) / r, 0) : 0;
    double upper = k + 1 < moments.size()
                       ? js_min(static_cast<double>(moments[k + 1].moment.startFrame) / r, duration)
                       : duration;
    if (!(upper - lower < target))
      std::tie(in, out) = widen_within(in, out, lower, upper, target);
  }
  return {in, out};
}

bool low_by_shake(std::optional<double> shake_mean, double score, const std::string& grade, bool manual) {
  if (!shake_mean || manual || grade == "low") return false;
  double s = std::isnan(score) ? 0.01 : js_max(score, 0.01);
  return *shake_mean > 3.5 && *shake_mean > 2 * s;
}

std::optional<double> shake_mean_from_cache(std::string_view bytes, double in, double out) {
  auto pairs = decode_shake_cache(bytes);
  if (!pairs) return std::nullopt;
  return range_mean(shake_series(*pairs), std::floor(in * 25), std::floor(out * 25));
}

Status deliver_moments(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                       const RampSettings& ramp_settings, const EnginePaths& paths,
                       const std::string& data_dir, const std::optional<std::string>& cache_dir,
                       std::vector<std::string>& report_lines, const DeliveryClip& clip) {
  const size_t n = clip.moments.size();
  const FrameRate analysis_rate = options.analysisRate.value_or(options.conformRate);
  const double r = clip.analysis_rate;
  const double duration = clip.probe.duration;
  const std::string jobs_file = join_path({data_dir, kRampJobsFile});
  const std::string done_file = join_path({data_dir, kRampJobsDoneFile});

  for (size_t k = 0; k < n; ++k) {
    const MomentEntry& entry = clip.moments[k];
    const PickedMoment& m = entry.moment;
    // 1. Label.
    std::string label = moment_label(k, n, options.momentLabel);
    // 2. Rate.
    if (ctx.rate.text != analysis_rate.text) ctx.set_rate(analysis_rate);
    // 3. Extra start event.
    if (k > 0 && options.json)
      emit_stage_event(out, "", clip.display_name, clip.path, "start", {{"moment", JsonValue::of(label)}});
    // 4. Seconds.
    double target = timeline_target(options, clip.probe.fps, r).seconds;
    auto [in, outS] = moment_seconds(clip.moments, k, clip.manual, r, duration, target);
    // 5. Grade.
    std::string grade = m.grade;
    bool confident = m.confident != 0;
    if (clip.force_review) {
      grade = "review";
      confident = false;
    } else if (clip.lower_ok) {
      if (grade == "ok") grade = "review";
      confident = false;
    }
    // 6-7. Shake mean and the low-by-shake rule.
    auto shake_mean = moment_shake_mean(ctx, clip, cache_dir, in, outS);
    if (low_by_shake(shake_mean, m.score, grade, clip.manual)) {
      grade = "low";
      confident = false;
    }
    // 8. Confidence text.
    std::string conf = confidence_text(grade);
    // 9. Progress line.
    if (!clip.manual) {
      std::string line = "\r▸ " + clip.display_name + "  " + fixed(clip.probe.fps, 0) + "p→" +
                         options.conformRate.text + "p  selected window " + (label.empty() ? "" : label + " ") +
                         format_clock(in) + "–" + format_clock(outS) + "  (" + fixed(outS - in, 1) +
                         "s, score " + fixed(m.score, 2) + ", confident: " + conf + ")\n";
      out.write(line);
      out.flush();
    }
    // 10. Trim.
    std::optional<std::string> dest;
    double outDur = outS - in;
    double slow = 1;
    bool frame_exact = false;
    if (!options.dryRun) {
      if (ctx.rate.text != options.conformRate.text) ctx.set_rate(options.conformRate);
      std::string trim = join_path({paths.trims, file_stem_text(clip.path) + "_trim" + label + ".mov"});
      auto rendered = render_trim(ctx, clip.source, clip.path, trim, clip.probe, in, outS);
      print_pending(ctx, out);
      if (!rendered.ok()) return err(rendered.error());
      slow = rendered->speed_ratio;
      frame_exact = rendered->conformed;
      outDur = rendered->expected_duration ? *rendered->expected_duration : slow * (outS - in);
      std::string note;
      if (slow > 1)
        note = "  (conformed " + fixed(clip.probe.fps, 0) + "p→" + options.conformRate.text + "p: " +
               fixed(slow, 1) + "× slow, " + fixed(outDur, 1) + "s out)";
      print_line(out, "   ✂ " + base_name(trim) + note);
      dest = trim;
    }
    // 11. QC fix.
    std::optional<std::string> qc;
    if (options.qc && !options.qcOff && !clip.manual && dest) {
      auto fixedq = render_qc_fix(ctx, clip.source, *dest, pick_params_from(options), options.analysisWidth);
      print_pending(ctx, out);
      if (!fixedq.ok()) return err(fixedq.error());
      qc = fixedq->verdict;
      if (*qc == "review") {
        print_line(out, "   ⚑ QC: render still fails the bar and can't be auto-fixed — REVIEW");
      } else if (*qc == "fixed") {
        print_line(out, "   ⚑ QC: junk survived in render — fixed (cut " + format_js_number(fixedq->head_cut) +
                            "s head, " + format_js_number(fixedq->tail_cut) + "s tail; frame-exact re-encode)");
        double origin = in;
        bool snapped = false;
        if (!frame_exact) {
          if (auto key = trim_keyframe_origin(ctx, clip.path, in)) {
            origin = *key;
            snapped = true;
          }
        }
        in = round_fixed(3, origin + fixedq->new_start / slow);
        outS = round_fixed(3, origin + fixedq->new_end / slow);
        outDur = round_fixed(3, fixedq->new_end - fixedq->new_start);
        print_line(out, "   ⚑ QC window committed: " + fixed(in, 2) + "–" + fixed(outS, 2) +
                            "s source (trim origin " + fixed(origin, 2) + "s" +
                            (snapped ? ", keyframe-snapped" : "") + ")");
      }
    }
    // 12. Moment event.
    if (options.json) {
      MomentEvent e;
      e.file = clip.path;
      e.clip = clip.display_name;
      e.srcFps = clip.probe.fps;
      e.width = clip.probe.width;
      e.height = clip.probe.height;
      e.srcDuration = duration;
      e.in = in;
      e.out = outS;
      e.outDur = outDur;
      e.score = m.score;
      e.confident = confident;
      e.flag = grade;
      e.floorRelaxed = m.floorRelaxed != 0;
      e.dest = dest;
      e.qc = qc;
      e.moment = label;
      e.analysisWidth = options.analysisWidth;
      e.effectiveAnalysisWidth = clip.effective_analysis_width;
      e.analysisMs = ctx.analysis_ms;
      e.manual = clip.manual;
      e.aqua = is_aqua(clip, m);
      e.primary = entry.primary != 0;
      e.momentMin = options.momentMin;
      e.momentMinSrc = options.momentMinSrc;
      if (clip.auto_preset) e.autoPreset = preset_name(*clip.auto_preset);
      e.autoSteppedUp = clip.auto_stepped_up;
      e.conformRate = options.conformRate;
      emit_moment_event(out, e);
    }
    // 13. Report row.
    MomentRow row;
    row.clip = clip.display_name;
    row.label = label;
    row.srcFps = clip.probe.fps;
    row.srcDuration = duration;
    row.in = in;
    row.out = outS;
    row.outDur = outDur;
    row.score = m.score;
    row.grade = grade;
    row.floorRelaxed = m.floorRelaxed != 0;
    row.qc = qc;
    row.analysisWidth = options.analysisWidth;
    report_lines.push_back(moment_report_row(row));
    // 14. Steadying.
    std::optional<double> stab_dur;
    if ((options.stabilize == "all" || options.stabilize == "auto") && !options.dryRun && dest) {
      double peak = peak_level(clip.curve, m.startFrame, m.endFrame);
      bool skipped = false;
      if (options.stabilize == "auto" && grade == "ok" && (!qc || *qc == "clean") && m.score <= 0.4 &&
          peak <= 1.5) {
        print_line(out, "   ≋ stabilize skipped (auto: clean take, mean " + fixed(m.score, 2) + " peak " +
                            fixed(peak, 1) + ")");
        skipped = true;
      } else {
        auto steadied = steady_clip(ctx, clip.source, *dest, outDur);
        print_pending(ctx, out);
        if (!steadied.ok()) return err(steadied.error());
        std::string wobble = (m.score <= 0.4 && peak > 1.5) ? "; edge wobble peak " + fixed(peak, 1) : "";
        print_line(out, "   ≋ stabilized (committed " + fixed(*steadied, 1) + "s" + wobble + ")");
        stab_dur = *steadied;
      }
      if (options.json)
        emit_stage_event(out, "", clip.display_name, clip.path, "stabilized",
                         {{"skipped", JsonValue::of(skipped)}, {"moment", JsonValue::of(label)}});
    }
    // 15. Ramps.
    if (options.dryRun) continue;
    RampJob job;
    job.clip = clip.display_name;
    job.file = clip.path;
    job.dest = dest.value_or("");
    job.M = label;
    job.inS = in;
    job.outS = outS;
    job.srcFps = clip.probe.fps;
    job.srcDuration = duration;
    if (clip.curve != nullptr) job.conformSpd = clip.curve->meanMotion;
    job.stabDur = stab_dur;
    job.outDur = outDur;
    job.score = round_fixed(3, m.score);
    job.conf = conf;
    job.floorRelaxed = m.floorRelaxed != 0;
    job.analysisWidth = options.analysisWidth;
    if (options.ramps.empty()) {
      if (clip.manual && path_exists(jobs_file)) (void)append_line(jobs_file, ramp_job_json(job));
    } else if (options.trimsOnly) {
      (void)append_line(jobs_file, ramp_job_json(job));
      print_line(out, "   ⤳ ramps deferred (" + std::to_string(options.ramps.size()) +
                          " variants queued for phase 2)");
      if (options.json)
        emit_stage_event(out, "", clip.display_name, clip.path, "ramps-deferred",
                         {{"count", JsonValue::of(options.ramps.size())}, {"moment", JsonValue::of(label)}});
    } else {
      Status baked = render_ramps_staged(options, ctx, out, ramp_settings, clip.source, paths.ramps, job,
                                         report_lines, false);
      if (!baked.ok()) return baked;
      if (clip.manual && path_exists(jobs_file)) {
        (void)append_line(jobs_file, ramp_job_json(job));
        (void)append_line(done_file, ramp_done_inline_line(ramp_job_key(job), std::chrono::system_clock::now()));
      }
    }
  }
  return {};
}

}  // namespace vl
