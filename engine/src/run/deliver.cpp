/*
 * Delivers the picked moments of one clip in order, from the analysis result to trims, events,
 * report rows and ramp jobs. deliver_moments fixes the source windows first, so that shake
 * measurements can start ahead of the loop that uses them. A MomentDelivery then passes through
 * grading, trimming, the QC fix, reporting, steadying and the ramps, with later steps reading what
 * earlier ones settled, so their order matters. The run context is shared and its rate switches
 * between the analysis rate and the conform rate within the loop. The first failed step ends the
 * clip's delivery.
 */
#include "run/deliver.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/ahead.h"
#include "media/cache.h"
#include "curve/coverage.h"
#include "media/events.h"
#include "media/ffmpeg.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "picking/pick.h"
#include "render/qcfix.h"
#include "render/rampjobs.h"
#include "base/relpath.h"
#include "base/json.h"
#include "base/text.h"
#include "base/writer.h"
#include "render/render.h"
#include "render/report.h"
#include "run/runner.h"
#include "render/ramp_staged.h"
#include "measure/shake.h"
#include "render/steadying.h"

namespace vl {

namespace {

std::string fixed(double x, unsigned n) { return format_js_fixed(x, n); }

// Called before a step's result is checked, so lines queued by a step that failed still appear.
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
  // The negated comparisons also turn away NaN bounds. With 100 samples, a = 25 and b = 200
  // average samples 25 to 99; callers pass floored bounds, so at least one sample remains for the
  // division.
  double end = std::min(static_cast<double>(series.size()), b);
  if (!(a >= 0) || !(end > a)) return std::nullopt;
  size_t first = static_cast<size_t>(a);
  size_t last = static_cast<size_t>(end);
  double sum = 0;
  for (size_t i = first; i < last; ++i) sum += series[i];
  return sum / static_cast<double>(last - first);
}

// A moment's own shake measurement: its stretch, its range of the series and its cache file
// ("{hash}.shkp.json"), with the cached mean when that file holds one.
struct MomentShake {
  ShakeRequest request;
  bool hw = false;
  // Sample positions at 25 per second, counted from the request's start and not from the start of
  // the clip.
  double a = 0, b = 0;
  std::optional<std::string> cache_path;
  std::optional<double> cached;
};

MomentShake plan_moment_shake(EngineRunContext& ctx, const DeliveryClip& clip,
                              const std::optional<std::string>& cache_dir, double in, double out) {
  MomentShake p;
  // The stretch takes one second of margin on both sides, cut off at the clip's start. For in = 10
  // and out = 14 it starts at 9 and lasts 6 seconds, and the range a = 25 to b = 125 leaves the
  // margins out of the mean. For in = 0.4 it starts at 0 and a is 10.
  double start = js_max(in - 1, 0);
  double length = out - start + 1;
  p.hw = hardware_decoding();
  uint32_t h = 216;
  // The height stays 216 when the probe gave no usable picture size.
  if (clip.probe.width > 0 && clip.probe.height > 0) h = shake_frame_height(clip.probe.width, clip.probe.height);
  p.a = std::floor((in - start) * 25);
  p.b = std::floor((out - start) * 25);
  if (cache_dir) {
    if (auto stamp = file_stamp(clip.path); stamp.ok()) {
      // The key holds the file's stamp and the settings that shape the mean, so a change to one of
      // them leads to another cache file instead of a stale value. A change to how the mean is
      // worked out needs a new tag or engine version here.
      std::string key = file_stamp_key(stamp.value()) + "|shkpick-v2|ss" + fixed(start, 3) + "|t" +
                        fixed(length, 3) + "|a" + format_js_number(p.a) + "|b" + format_js_number(p.b) +
                        "|h" + std::to_string(h) + "|" + (p.hw ? "hw" : "sw") + "|" + kEngineVersion;
      p.cache_path = join_path({*cache_dir, cache_key_hash(key) + ".shkp.json"});
      if (auto text = read_cache_file(*p.cache_path, 1 << 20)) {
        auto v = parse_json(*text);
        if (v.ok() && v->is_object()) {
          // A damaged file or a value that is not a finite number counts as no cache, and the
          // moment is measured again.
          if (const JsonValue* m = v->get("v"); m != nullptr && m->is_number() && std::isfinite(m->number)) {
            p.cached = m->number;
          }
        }
      }
    }
  }
  p.request.start = start;
  p.request.context = &ctx;
  p.request.clip = clip.path;
  p.request.duration = length;
  p.request.height = h;
  return p;
}

// The mean of a measured stretch (measured once more in software when a hardware-decoded run
// repeated frames), stored in the moment's cache file.
std::optional<double> moment_shake_from(const MomentShake& p, Result<ShakeMeasurement> measured) {
  // The software result is stored under the key of the hardware run, so a later run with the same
  // settings finds the mean and skips both decodes.
  if (p.hw && measured.ok() && measured->identical_frames > 0) measured = shake_args(p.request, false);
  if (!measured.ok()) return std::nullopt;
  auto mean = range_mean(shake_series(measured->pairs), p.a, p.b);
  if (mean && p.cache_path) {
    (void)write_atomic(*p.cache_path, to_json_text(JsonValue::object({{"v", JsonValue::of(*mean)}})));
  }
  return mean;
}

// A clip's valid .shk content, if any.
std::optional<std::string> clip_shake_cache(const DeliveryClip& clip, const std::optional<std::string>& cache_dir) {
  // Decoding serves here only as a validity test; the raw bytes are returned and
  // shake_mean_from_cache decodes them again.
  if (!cache_dir) return std::nullopt;
  auto stamp = file_stamp(clip.path);
  if (!stamp.ok()) return std::nullopt;
  auto bytes = read_cache_file(cache_file_path(*cache_dir, shake_cache_key(stamp.value()), ".shk"));
  if (!bytes || !decode_shake_cache(*bytes)) return std::nullopt;
  return bytes;
}

// Without a .shk for the clip every moment measures its own stretch: those decodes start
// together (a few at a time) once the moments are known, and are taken in moment order.
class MomentShakesAhead {
 public:
  // Upper limit for started measurements that have not been taken yet; a finished one still holds
  // its place until take releases it.
  static constexpr size_t kAtOnce = 3;

  MomentShakesAhead(EngineRunContext& ctx, const DeliveryClip& clip, const std::optional<std::string>& cache_dir,
                    std::vector<std::pair<double, double>> windows)
      : ctx_(ctx), clip_(clip), cache_dir_(cache_dir), windows_(std::move(windows)), runs_(windows_.size()),
        tried_(windows_.size(), false) {
    // With a .shk file for the whole clip the means come from there, so no decode is started at
    // all.
    active_ = !clip_shake_cache(clip, cache_dir);
    fill(0);
  }

  // Moment k's measurement when one was started for exactly this window.
  std::optional<Result<ShakeMeasurement>> take(size_t k, double in, double out) {
    // The window must match exactly, as a measurement of another stretch would give a wrong mean.
    // An empty result makes moment_shake_mean measure the stretch itself.
    std::optional<Result<ShakeMeasurement>> got;
    if (k < runs_.size() && runs_[k]) {
      if (windows_[k] == std::make_pair(in, out)) got = runs_[k]->take();
      // The place is freed even when the measurement did not match, and filling goes on after k
      // because the moments up to k no longer need one.
      runs_[k].reset();
    }
    fill(k + 1);
    return got;
  }

 private:
  // Starts measurements in moment order until kAtOnce are held. A moment with a cached mean, or
  // whose input could not be prepared, takes no place and is not looked at again.
  void fill(size_t from) {
    size_t running = 0;
    for (const auto& r : runs_) running += r ? 1 : 0;
    for (size_t k = from; active_ && k < windows_.size() && running < kAtOnce; ++k) {
      if (tried_[k]) continue;
      tried_[k] = true;
      MomentShake p = plan_moment_shake(ctx_, clip_, cache_dir_, windows_[k].first, windows_[k].second);
      if (p.cached) continue;
      auto input = run_ffmpeg(ctx_, clip_.path, ctx_.analysis_program);
      if (!input.ok()) continue;  // the moment's own run reports it
      auto args = shake_decoder_args(p.request.start, p.request.duration, p.request.height, p.hw, *input);
      // The run gets its own copies of the program, arguments and height, so it reads nothing from
      // the context, whose rate changes while the moments are delivered.
      runs_[k].emplace([program = ctx_.analysis_program, a = std::move(args), h = p.request.height] {
        return measure_shake(program, a, h);
      });
      ++running;
    }
  }

  EngineRunContext& ctx_;
  // The context, the clip and the cache folder are held by reference and must outlive this object;
  // the windows are its own copy.
  const DeliveryClip& clip_;
  const std::optional<std::string>& cache_dir_;
  std::vector<std::pair<double, double>> windows_;
  std::vector<std::optional<Ahead<Result<ShakeMeasurement>>>> runs_;
  std::vector<bool> tried_;
  bool active_ = false;
};

std::optional<double> moment_shake_mean(EngineRunContext& ctx, const DeliveryClip& clip,
                                        const std::optional<std::string>& cache_dir, double in, double out,
                                        std::optional<Result<ShakeMeasurement>> measured_ahead) {
  // Sources are tried from cheapest to dearest: the whole clip's .shk file, the moment's cached
  // mean, the measurement started ahead, and last a new one made on the spot. Once a .shk file is
  // found its answer stands, even when it has no samples for the window.
  if (auto bytes = clip_shake_cache(clip, cache_dir)) return shake_mean_from_cache(*bytes, in, out);
  MomentShake p = plan_moment_shake(ctx, clip, cache_dir, in, out);
  if (p.cached) return p.cached;
  if (!measured_ahead) measured_ahead = shake_args(p.request, p.hw);
  return moment_shake_from(p, std::move(*measured_ahead));
}

// Greatest curve level over [start, end) with ECMAScript Math.max semantics.
double peak_level(const MotionCurve* curve, int64_t start, int64_t end) {
  // A missing curve counts as 0 and an empty range gives minus infinity, and both pass as calm in
  // steady_moment. A NaN level makes the peak NaN, which fails that test.
  if (curve == nullptr) return 0;
  auto slice = js_slice(curve->level, static_cast<double>(start), static_cast<double>(end));
  double peak = -std::numeric_limits<double>::infinity();
  for (double v : slice) peak = js_max(peak, v);
  return peak;
}

// Both frame bounds must equal those of an automatic extra; an overlap is not enough.
bool is_aqua(const DeliveryClip& clip, const PickedMoment& m) {
  for (const auto& [s, e] : clip.auto_extras)
    if (s == m.startFrame && e == m.endFrame) return true;
  return false;
}


}  // namespace

std::string moment_label(size_t k, size_t n, const std::string& option_label) {
  if (n == 1) return option_label;
  std::string label;
  // Letters count like spreadsheet columns: 0 is "A", 25 is "Z" and 26 is "AA". For k = 27 the
  // first round puts down "B" and leaves 27 / 26 - 1 = 0, and the second puts "A" in front, giving
  // "AB". The minus one is needed because "A" stands for 0 in the last place but for 1 in those
  // before it.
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
    // Automatic windows lose 0.2 s at both ends unless less than 0.5 s would remain. At 25 frames
    // per second, frames 100 to 200 give 4.2 to 7.8, while frames 100 to 120 would leave 0.4 s and
    // so stay at 4.0 to 4.8.
    double in2 = js_max(in + 0.2, 0);
    double out2 = js_min(duration, end - 0.2);
    if (!(out2 - in2 < 0.5)) {
      in = in2;
      out = out2;
    }
  }
  // A manual window is the user's own choice: it is cut as asked, never stretched to the target.
  if (!manual && target > 0 && out - in < target) {
    // Widening may reach to the previous moment's end and the next one's start, which relies on
    // the moments being in time order. With a target of 6, neighbours at 3 and 12 leave 9 s of
    // room and the window is widened; neighbours at 3 and 8 leave 5 s and it stays as it is.
    double lower = k > 0 ? js_max(static_cast<double>(moments[k - 1].moment.endFrame) / r, 0) : 0;
    double upper = k + 1 < moments.size()
                       ? js_min(static_cast<double>(moments[k + 1].moment.startFrame) / r, duration)
                       : duration;
    if (!(upper - lower < target))
      std::tie(in, out) = widen_within(in, out, lower, upper, target);
  }
  return {in, out};
}

std::pair<double, double> delivered_seconds(const DeliveryClip& clip, size_t k, double target) {
  // Seconds given by hand win over the frame numbers, so they are not rounded to the analysis
  // frames.
  if (clip.manual && clip.manual_seconds) return *clip.manual_seconds;
  return moment_seconds(clip.moments, k, clip.manual, clip.analysis_rate, clip.probe.duration, target);
}

// Shake must pass an absolute bar and also be more than twice the score. A mean of 4.0 lowers a
// moment scored 1.5, since 4.0 is above 3.0, but not one scored 2.5. Scores below 0.01 and NaN
// count as 0.01, and without a mean the grade stands.
bool low_by_shake(std::optional<double> shake_mean, double score, const std::string& grade, bool manual) {
  if (!shake_mean || manual || grade == "low") return false;
  double s = std::isnan(score) ? 0.01 : js_max(score, 0.01);
  return *shake_mean > 3.5 && *shake_mean > 2 * s;
}

std::optional<double> shake_mean_from_cache(std::string_view bytes, double in, double out) {
  auto pairs = decode_shake_cache(bytes);
  if (!pairs) return std::nullopt;
  // This series starts with the clip, so the positions come straight from source seconds, unlike
  // the offset range in plan_moment_shake.
  return range_mean(shake_series(*pairs), std::floor(in * 25), std::floor(out * 25));
}

namespace {

// What one moment's delivery has settled so far: its window, its grade and what it rendered.
struct MomentDelivery {
  std::string label;
  double in = 0;
  double out = 0;
  std::string grade;
  bool confident = false;
  // The report's word for the grade, set once the shake check can no longer lower it.
  std::string conf;
  // Stays empty in a dry run, which also keeps the QC check and the steadying from running.
  std::optional<std::string> dest;  // the trim, when rendered
  double outDur = 0;
  // Output seconds per source second; qc_fix_moment divides by it to get from trim time back to
  // source time.
  double slow = 1;
  bool frame_exact = false;
  std::optional<std::string> qc;
  std::optional<double> stab_dur;
};

// The analysis's grade as delivered: a clip forced to review, or allowed a lower bar, never
// delivers a confident moment.
void grade_moment(MomentDelivery& d, const DeliveryClip& clip, const PickedMoment& m) {
  d.grade = m.grade;
  d.confident = m.confident != 0;
  // Forcing a review replaces even a "low" grade, whereas the lower bar only takes "ok" down to
  // "review" and leaves "low" alone.
  if (clip.force_review) {
    d.grade = "review";
    d.confident = false;
  } else if (clip.lower_ok) {
    if (d.grade == "ok") d.grade = "review";
    d.confident = false;
  }
}

void print_selected_window(const EngineOptions& options, Writer& out, const DeliveryClip& clip, const PickedMoment& m,
                           const MomentDelivery& d) {
  // The carriage return goes back to the start of the terminal line, so this text writes over what
  // stands there.
  std::string line = "\r▸ " + clip.display_name + "  " + fixed(clip.probe.fps, 0) + "p→" + options.conformRate.text +
                     "p  selected window " + (d.label.empty() ? "" : d.label + " ") + format_clock(d.in) + "–" +
                     format_clock(d.out) + "  (" + fixed(d.out - d.in, 1) + "s, score " + fixed(m.score, 2) +
                     ", confident: " + d.conf + ")\n";
  out.write(line);
  out.flush();
}

// The moment's trim, at the conform rate; a conformed trim plays slower and longer.
Status trim_moment(const EngineOptions& options, EngineRunContext& ctx, Writer& out, const EnginePaths& paths,
                   const DeliveryClip& clip, MomentDelivery& d) {
  // render_trim conforms to the context's rate, and the loop has set the analysis rate for
  // measuring, so it must be switched before the render.
  if (ctx.rate.text != options.conformRate.text) ctx.set_rate(options.conformRate);
  // The label keeps the trims of a clip's moments apart; a lone moment without a label gives a
  // plain "_trim.mov".
  std::string trim = join_path({paths.trims, file_stem_text(clip.path) + "_trim" + d.label + ".mov"});
  auto rendered = render_trim(ctx, clip.source, clip.path, trim, clip.probe, d.in, d.out);
  print_pending(ctx, out);
  if (!rendered.ok()) return err(rendered.error());
  d.slow = rendered->speed_ratio;
  d.frame_exact = rendered->conformed;
  // A stream copy reports no expected length and a ratio of 1, so its length is that of the
  // window.
  d.outDur = rendered->expected_duration ? *rendered->expected_duration : d.slow * (d.out - d.in);
  std::string note;
  if (d.slow > 1)
    note = "  (conformed " + fixed(clip.probe.fps, 0) + "p→" + options.conformRate.text + "p: " + fixed(d.slow, 1) +
           "× slow, " + fixed(d.outDur, 1) + "s out)";
  print_line(out, "   ✂ " + base_name(trim) + note);
  d.dest = trim;
  return {};
}

// The QC check of the trim: junk that survived is cut away and the moment's window committed to
// what the fixed trim shows.
Status qc_fix_moment(const EngineOptions& options, EngineRunContext& ctx, Writer& out, const DeliveryClip& clip,
                     MomentDelivery& d) {
  auto fixedq = render_qc_fix(ctx, clip.source, *d.dest, pick_params_from(options), options.analysisWidth);
  print_pending(ctx, out);
  if (!fixedq.ok()) return err(fixedq.error());
  d.qc = fixedq->verdict;
  // A "review" verdict leaves the window and the trim length as they were; "fixed" is the verdict
  // that moves them.
  if (*d.qc == "review") {
    print_line(out, "   ⚑ QC: render still fails the bar and can't be auto-fixed — REVIEW");
  } else if (*d.qc == "fixed") {
    print_line(out, "   ⚑ QC: junk survived in render — fixed (cut " + format_js_number(fixedq->head_cut) + "s head, " +
                        format_js_number(fixedq->tail_cut) + "s tail; frame-exact re-encode)");
    double origin = d.in;
    bool snapped = false;
    // A stream copy can begin at a keyframe before the asked start, so times in the trim count
    // from that keyframe. If none is found, the asked start is used. A conformed trim is
    // frame-exact and needs no correction.
    if (!d.frame_exact) {
      if (auto key = trim_keyframe_origin(ctx, clip.path, d.in)) {
        origin = *key;
        snapped = true;
      }
    }
    // The fix reports its cut in trim seconds. With an origin of 10, a ratio of 4 and a kept part
    // from 2 to 14, the window becomes 10.5 to 13.5 in the source while the output length is 12.
    // Both ends use the origin saved above, since d.in is overwritten first.
    d.in = round_fixed(3, origin + fixedq->new_start / d.slow);
    d.out = round_fixed(3, origin + fixedq->new_end / d.slow);
    d.outDur = round_fixed(3, fixedq->new_end - fixedq->new_start);
    print_line(out, "   ⚑ QC window committed: " + fixed(d.in, 2) + "–" + fixed(d.out, 2) + "s source (trim origin " +
                        fixed(origin, 2) + "s" + (snapped ? ", keyframe-snapped" : "") + ")");
  }
  return {};
}

void emit_delivered_moment(const EngineOptions& options, const EngineRunContext& ctx, Writer& out,
                           const DeliveryClip& clip, const MomentEntry& entry, const MomentDelivery& d) {
  const PickedMoment& m = entry.moment;
  MomentEvent e;
  e.file = clip.path;
  e.clip = clip.display_name;
  e.srcFps = clip.probe.fps;
  e.width = clip.probe.width;
  e.height = clip.probe.height;
  e.srcDuration = clip.probe.duration;
  e.in = d.in;
  e.out = d.out;
  e.outDur = d.outDur;
  e.score = m.score;
  e.confident = d.confident;
  e.flag = d.grade;
  e.floorRelaxed = m.floorRelaxed != 0;
  e.dest = d.dest;
  e.qc = d.qc;
  e.moment = d.label;
  e.analysisWidth = options.analysisWidth;
  e.effectiveAnalysisWidth = clip.effective_analysis_width;
  e.analysisMs = ctx.analysis_ms;
  e.manual = clip.manual;
  e.aqua = is_aqua(clip, m);
  e.primary = entry.primary != 0;
  e.momentMin = options.momentMin;
  e.momentMinSrc = options.momentMinSrc;
  // The preset is named only when one was chosen automatically; otherwise the field keeps its
  // default.
  if (clip.auto_preset) e.autoPreset = preset_name(*clip.auto_preset);
  e.autoSteppedUp = clip.auto_stepped_up;
  e.conformRate = options.conformRate;
  emit_moment_event(out, e);
}

std::string delivered_report_row(const EngineOptions& options, const DeliveryClip& clip, const PickedMoment& m,
                                 const MomentDelivery& d) {
  MomentRow row;
  row.clip = clip.display_name;
  row.label = d.label;
  row.srcFps = clip.probe.fps;
  row.srcDuration = clip.probe.duration;
  row.in = d.in;
  row.out = d.out;
  row.outDur = d.outDur;
  row.score = m.score;
  // The row takes the grade itself, and moment_report_row turns it into the confidence word.
  row.grade = d.grade;
  row.floorRelaxed = m.floorRelaxed != 0;
  row.qc = d.qc;
  row.analysisWidth = options.analysisWidth;
  return moment_report_row(row);
}

// The trim steadied; "auto" leaves a clean, calm take as it is.
Status steady_moment(const EngineOptions& options, EngineRunContext& ctx, Writer& out, const DeliveryClip& clip,
                     const PickedMoment& m, MomentDelivery& d) {
  double peak = peak_level(clip.curve, m.startFrame, m.endFrame);
  bool skipped = false;
  // Skipping needs "auto", an "ok" grade, no QC finding, a score up to 0.4 and a peak up to 1.5. A
  // score of 0.3 with a peak of 1.2 is skipped, while a peak of 2.0 is steadied and noted as edge
  // wobble. NaN fails the comparisons and so leads to steadying.
  if (options.stabilize == "auto" && d.grade == "ok" && (!d.qc || *d.qc == "clean") && m.score <= 0.4 && peak <= 1.5) {
    print_line(out, "   ≋ stabilize skipped (auto: clean take, mean " + fixed(m.score, 2) + " peak " + fixed(peak, 1) +
                        ")");
    skipped = true;
  } else {
    // steady_clip keeps the last outDur seconds of the file, which drops lead-in frames before the
    // window. After a QC fix this must already be the shortened length.
    auto steadied = steady_clip(ctx, clip.source, *d.dest, d.outDur);
    print_pending(ctx, out);
    if (!steadied.ok()) return err(steadied.error());
    std::string wobble = (m.score <= 0.4 && peak > 1.5) ? "; edge wobble peak " + fixed(peak, 1) : "";
    print_line(out, "   ≋ stabilized (committed " + fixed(*steadied, 1) + "s" + wobble + ")");
    d.stab_dur = *steadied;
  }
  if (options.json)
    emit_stage_event(out, "", clip.display_name, clip.path, "stabilized",
                     {{"skipped", JsonValue::of(skipped)}, {"moment", JsonValue::of(d.label)}});
  return {};
}

RampJob moment_ramp_job(const EngineOptions& options, const DeliveryClip& clip, const PickedMoment& m,
                        const MomentDelivery& d) {
  RampJob job;
  job.clip = clip.display_name;
  job.file = clip.path;
  job.dest = d.dest.value_or("");
  job.M = d.label;
  job.inS = d.in;
  job.outS = d.out;
  job.srcFps = clip.probe.fps;
  job.srcDuration = clip.probe.duration;
  // Without a curve the job keeps its default speed value.
  if (clip.curve != nullptr) job.conformSpd = clip.curve->meanMotion;
  // Empty when steadying was skipped or not asked for, so the job must be built after
  // steady_moment has run.
  job.stabDur = d.stab_dur;
  job.outDur = d.outDur;
  job.score = round_fixed(3, m.score);
  job.conf = d.conf;
  job.floorRelaxed = m.floorRelaxed != 0;
  job.analysisWidth = options.analysisWidth;
  return job;
}

// The moment's ramps: none asked (a manual clip of a job with ramp jobs still records its own),
// deferred to the ramp phase, or rendered now.
Status deliver_moment_ramps(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                            const RampSettings& ramp_settings, const EnginePaths& paths, const std::string& data_dir,
                            std::vector<std::string>& report_lines, const DeliveryClip& clip, const RampJob& job) {
  const std::string jobs_file = join_path({data_dir, kRampJobsFile});
  const std::string done_file = join_path({data_dir, kRampJobsDoneFile});
  if (options.ramps.empty()) {
    // The job is recorded only when a jobs file already exists; a manual clip does not start one.
    if (clip.manual && path_exists(jobs_file)) (void)append_line(jobs_file, ramp_job_json(job));
  } else if (options.trimsOnly) {
    (void)append_line(jobs_file, ramp_job_json(job));
    print_line(out, "   ⤳ ramps deferred (" + std::to_string(options.ramps.size()) + " variants queued for phase 2)");
    if (options.json)
      emit_stage_event(out, "", clip.display_name, clip.path, "ramps-deferred",
                       {{"count", JsonValue::of(options.ramps.size())}, {"moment", JsonValue::of(job.M)}});
  } else {
    // Rendering now adds the ramp rows to report_lines directly behind the moment's own row.
    Status baked =
        render_ramps_staged(options, ctx, out, ramp_settings, clip.source, paths.ramps, job, report_lines, false);
    if (!baked.ok()) return baked;
    // The ramps are already rendered, so the job is recorded together with a done line that
    // carries its key.
    if (clip.manual && path_exists(jobs_file)) {
      (void)append_line(jobs_file, ramp_job_json(job));
      (void)append_line(done_file, ramp_done_inline_line(ramp_job_key(job), std::chrono::system_clock::now()));
    }
  }
  return {};
}

}  // namespace

Status deliver_moments(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                       const RampSettings& ramp_settings, const EnginePaths& paths,
                       const std::string& data_dir, const std::optional<std::string>& cache_dir,
                       std::vector<std::string>& report_lines, const DeliveryClip& clip) {
  const size_t n = clip.moments.size();
  const FrameRate analysis_rate = options.analysisRate.value_or(options.conformRate);
  const double target = timeline_target(options, clip.probe.fps, clip.analysis_rate).seconds;
  std::vector<std::pair<double, double>> windows;
  // Windows are settled once, before the loop, and read again from this list, so the exact
  // comparison in MomentShakesAhead::take holds. A QC fix changes only the moment's own copy and
  // leaves the neighbours' windows alone.
  for (size_t k = 0; k < n; ++k) windows.push_back(delivered_seconds(clip, k, target));
  MomentShakesAhead shakes_ahead(ctx, clip, cache_dir, windows);

  for (size_t k = 0; k < n; ++k) {
    const MomentEntry& entry = clip.moments[k];
    const PickedMoment& m = entry.moment;
    MomentDelivery d;
    d.label = moment_label(k, n, options.momentLabel);
    // The trim of the moment before left the context at the conform rate, so the analysis rate is
    // put back before measuring.
    if (ctx.rate.text != analysis_rate.text) ctx.set_rate(analysis_rate);
    if (k > 0 && options.json)
      emit_stage_event(out, "", clip.display_name, clip.path, "start", {{"moment", JsonValue::of(d.label)}});
    std::tie(d.in, d.out) = windows[k];
    grade_moment(d, clip, m);
    auto shake_mean = moment_shake_mean(ctx, clip, cache_dir, d.in, d.out, shakes_ahead.take(k, d.in, d.out));
    // The grade must be final here, because the confidence text, the printed line, the event and
    // the report row are all taken from it.
    if (low_by_shake(shake_mean, m.score, d.grade, clip.manual)) {
      d.grade = "low";
      d.confident = false;
    }
    d.conf = confidence_text(d.grade);
    if (!clip.manual) print_selected_window(options, out, clip, m, d);
    // In a dry run this source length is what gets reported; otherwise trim_moment replaces it.
    d.outDur = d.out - d.in;
    if (!options.dryRun) {
      if (Status trimmed = trim_moment(options, ctx, out, paths, clip, d); !trimmed.ok()) return trimmed;
    }
    if (options.qc && !options.qcOff && !clip.manual && d.dest) {
      if (Status checked = qc_fix_moment(options, ctx, out, clip, d); !checked.ok()) return checked;
    }
    // Event and row follow the QC fix, so they show the committed window, but come before
    // steadying, so their length is that of the trim before it is steadied.
    if (options.json) emit_delivered_moment(options, ctx, out, clip, entry, d);
    report_lines.push_back(delivered_report_row(options, clip, m, d));
    if ((options.stabilize == "all" || options.stabilize == "auto") && !options.dryRun && d.dest) {
      if (Status steadied = steady_moment(options, ctx, out, clip, m, d); !steadied.ok()) return steadied;
    }
    // Without a trim there is nothing to ramp, so a dry run neither renders nor queues a job.
    if (options.dryRun) continue;
    Status ramps = deliver_moment_ramps(options, ctx, out, ramp_settings, paths, data_dir, report_lines, clip,
                                        moment_ramp_job(options, clip, m, d));
    if (!ramps.ok()) return ramps;
  }
  return {};
}

}  // namespace vl
