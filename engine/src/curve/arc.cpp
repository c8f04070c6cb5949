/*
 * Decides whether a clip window shows sideways scene motion, using up to three FFmpeg passes. A
 * cached answer is returned first if there is one. Otherwise a cheap pass shrinks each frame to
 * eight grey values for luma_front_reason, and only without a finding there are the left and right
 * borders analysed and judged by border_flow_reason. The search ends at the first reason, which
 * becomes the answer's text.
 */
#include "curve/arc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "media/cache.h"
#include "setup/context.h"
#include "base/json.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "measure/measure.h"
#include "base/privtmp.h"
#include "measure/secondcheck.h"
#include "base/process.h"
#include "base/text.h"

namespace vl {

namespace {

// Part of the cache key, so changing it makes stored answers unreachable.
constexpr const char* kEngineVersion = "3.135-standalone";

double median_list(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

bool non_empty_file(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link in place of the result file is refused.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string luma_front_reason(std::string_view strips) {
  // Ten frames of eight bytes are the minimum; the division below ignores an incomplete last
  // frame.
  if (strips.size() < 80) return "";
  size_t n = strips.size() / 8;
  auto at = [&](size_t frame, int col) {
    return static_cast<double>(static_cast<unsigned char>(strips[frame * 8 + static_cast<size_t>(col)]));
  };
  // Change in brightness of one column from start to end. Averaging three frames at each end
  // dampens single-frame flicker.
  auto net = [&](int col) {
    double first = at(0, col) + at(1, col) + at(2, col);
    double last = at(n - 3, col) + at(n - 2, col) + at(n - 1, col);
    return last / 3 - first / 3;
  };
  // The two middle columns show how much the whole picture changed. An edge column counts only if
  // it changed clearly more, which keeps plain fades out.
  double centre = js_max(std::fabs(net(3)), std::fabs(net(4)));
  for (int col : {0, 1, 6, 7}) {
    double d = net(col);
    double path = 0;
    for (size_t i = 1; i < n; ++i) path += std::fabs(at(i, col) - at(i - 1, col));
    // Net change over total movement: near 1 for a steady ramp, near 0 for flicker. The floor of 1
    // avoids dividing by zero on a still column. A ramp 0, 2, ... 18 over ten frames has net 14
    // and path 18, so mono is about 0.78, and the centre may change by at most 8.4.
    double mono = std::fabs(d) / std::max(path, 1.0);
    if (std::fabs(d) >= 12 && mono >= 0.55 && centre <= 0.6 * std::fabs(d)) {
      return "luma-front col" + std::to_string(col) + " net " + format_js_fixed(d, 0) + " mono " +
             format_js_fixed(mono * 100, 0) + "%";
    }
  }
  return "";
}

std::string border_flow_reason(const std::string& side, const std::vector<AnalysisFrame>& frames) {
  size_t n = frames.size();
  std::vector<double> a;
  size_t strong = 0, positive = 0;
  for (const auto& f : frames) {
    a.push_back(std::fabs(f.motionX));
    if (std::fabs(f.motionX) >= 0.5) {
      ++strong;
      if (f.motionX > 0) ++positive;
    }
  }
  if (n < 8) return "";
  double med = median_list(a);
  // Written as a negated >= so that a NaN median is refused too. At least half of the frames must
  // also move by 0.5 or more.
  if (!(med >= 0.7) || static_cast<double>(strong) < static_cast<double>(n) / 2 || strong == 0)
    return "";
  // Share of the strong frames that move in the prevailing direction: with 2 positive and 8
  // negative it is 8 / 10 = 0.8, which passes.
  double coherence = static_cast<double>(std::max(positive, strong - positive)) /
                     static_cast<double>(strong);
  if (!(coherence >= 0.7)) return "";
  return "border-flow " + side + " |dx| " + format_js_fixed(med, 1) + " coh " +
         format_js_fixed(coherence * 100, 0) + "%";
}

ArcAnswer probe_arc(EngineRunContext& ctx, const std::string& clip, double window_start,
                    double window_end) {
  // The window is widened by 0.4 seconds on each side, with the start held at 0: 5 to 7 reads 2.8
  // seconds from 4.6.
  double s = std::isnan(window_start - 0.4) ? NAN : std::max(window_start - 0.4, 0.0);
  double t = window_end - window_start + 0.8;

  std::optional<std::string> cache_path;
  if (ctx.cache_dir) {
    if (auto stamp = file_stamp(clip); stamp.ok()) {
      // Whatever shapes the answer here goes into the key: the file's stamp, the widened window,
      // the frame rate and the engine version.
      std::string key = file_stamp_key(stamp.value()) + "|arc-v1|ss" + format_js_fixed(s, 3) +
                        "|t" + format_js_fixed(t, 3) + "|fps" + ctx.rate.rational + "|" +
                        kEngineVersion;
      cache_path = cache_file_path(*ctx.cache_dir, cache_key_hash(key), ".arc.json");
      if (auto text = read_cache_file(*cache_path, 1 << 20)) {
        auto parsed = parse_json(*text);
        if (parsed.ok() && parsed.value().is_object()) {
          const JsonValue* arc = parsed.value().get("arc");
          const JsonValue* why = parsed.value().get("why");
          // An entry with a missing or wrongly typed field is passed over and the probe runs
          // again.
          if (arc != nullptr && arc->is_bool() && why != nullptr && why->is_text())
            return ArcAnswer{arc->boolean, why->text};
        }
      }
    }
  }

  // Cleared when the input arguments, an FFmpeg run or the creation of a result file fails. The
  // answer then stays out of the cache, so a passing failure is not remembered as "no arc".
  bool all_ran = true;
  std::vector<std::string> reasons;
  auto input = clip_input_args(ctx, clip, ctx.analysis_program);
  if (!input.ok()) {
    all_ran = false;
  } else {
    std::vector<std::string> common = {"-hide_banner", "-loglevel", "error", "-ss",
                                       format_js_fixed(s, 3), "-t", format_js_fixed(t, 3)};
    common.insert(common.end(), input.value().begin(), input.value().end());

    auto luma_args = common;
    // Yields exactly the eight bytes per frame on standard output that luma_front_reason indexes.
    for (std::string a : {std::string("-vf"),
                          "fps=" + ctx.rate.rational + ",scale=8:1:flags=area,format=gray",
                          std::string("-f"), std::string("rawvideo"), std::string("-")})
      luma_args.push_back(a);
    auto luma = run_tool(ctx.analysis_program, luma_args);
    if (!luma.ok() || !luma.value().success()) all_ran = false;
    // Frames written before an unsuccessful exit are still examined.
    std::string reason = luma.ok() ? luma_front_reason(luma.value().stdout_bytes) : "";
    if (!reason.empty()) reasons.push_back(reason);

    for (const char* side : {"left", "right"}) {
      if (!reasons.empty()) break;
      // The private temporary folder, and a name created afresh by us.
      std::string path = private_temp_dir() + "/vl_arcprobe_" + std::to_string(ctx.pid) + "_" +
                         side + analysis_result_extension();
      ::unlink(path.c_str());
      // The file is created here and filled by FFmpeg through its path, so our descriptor is
      // closed at once. It starts out empty, which is why the size is checked after the run.
      auto fd = create_exclusive(path);
      if (!fd.ok()) {
        all_ran = false;
        continue;
      }
      ::close(fd.value());
      auto args = common;
      args.push_back("-vf");
      // Crops the outer quarter of the picture scaled to 1920 wide: 480 pixels starting at 0 on
      // the left or at 1440 on the right.
      args.push_back(std::string("scale=1920:-2,crop=iw/4:ih:") +
                     (std::string(side) == "left" ? "0" : "3*iw/4") + ":0," + arc_filter_head() +
                     "'" + escape_filter_quote(path) + "'");
      for (const char* a : {"-an", "-f", "null", "-"}) args.push_back(a);
      auto run = run_tool(ctx.analysis_program, args);
      if (!run.ok() || !run.value().success() || !non_empty_file(path)) {
        all_ran = false;
        ::unlink(path.c_str());
        continue;
      }
      auto parsed = parse_analysis_result(path, 480, 270, result_frame_cap(t, ctx.fps));
      ::unlink(path.c_str());
      if (!parsed.ok()) continue;
      std::string r = border_flow_reason(side, parsed.value());
      if (!r.empty()) reasons.push_back(r);
    }
  }

  ArcAnswer answer;
  answer.why = join_texts(reasons, ", ");
  // Derived from the text, so the flag and the reason cannot disagree.
  answer.arc = !answer.why.empty();
  // Failing to store the answer does not affect the one returned.
  if (cache_path && all_ran) {
    JsonValue obj = JsonValue::object();
    obj.add("arc", JsonValue::of(answer.arc));
    obj.add("why", JsonValue::of(answer.why));
    (void)write_atomic(*cache_path, to_json_text(obj));
  }
  return answer;
}

}  // namespace vl
