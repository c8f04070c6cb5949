#pragma once
// Speed-ramp planning: which source frames a ramp file shows, in which order, and how much
// each shown frame blends. Pure arithmetic apart from the start-offset probe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/context.h"

namespace vl {

struct RampSegment {
  std::string kind;  // "normal" or "whip"
  double output_s = 0;
  double covered_s = 0;
};

struct RampPiece {
  std::vector<uint32_t> frames;  // zone: frames shown, counted from `first`; normal: empty
  std::string kind;              // "normal" or "zone"
  int64_t first = 0;             // first frame, counted from the window start
  uint32_t span = 0;             // consecutive input frames covered
  uint32_t blend = 1;            // frames averaged into each shown frame (1: none)
  uint32_t extra = 0;            // input frames past the span a reversed piece blends
  bool reversed = false;
};

struct RampPlan {
  std::string source_path;
  std::vector<RampPiece> pieces;
  std::string output_path;
  double source_fps = 0;
  int64_t window_start = 0;
  bool whip_measured = false;
  double whip_motion = 0;
  std::vector<std::string> notes;
  double speed_ratio = 0;
  double fixed_length = 0;
  std::optional<std::string> stepped_pace;
  bool short_window = false;
};

// Everything a plan depends on besides the settings; the start offset is the probe's reading.
struct RampWindow {
  std::string input_path;
  std::string base_path;          // output path without extension
  double in_s = 0;
  double out_s = 0;
  double fps = 0;                 // input frame rate
  double duration_s = 0;          // 0 for none
  std::string kind;               // "easein", "easeout", "middle", "easeinout"
  const std::vector<double>* motion = nullptr;  // per conform frame, pixels per frame
  double conform_fps = 25;        // R
};

// Stream-start minus container-start offset of the probe's "start_time=" lines (0 when
// unreadable); `probe_output` is the probe's standard output.
double start_offset_from_probe(const std::string& probe_output);

// Runs the probe tool for the start offset; 0 when it cannot run or fails.
double probe_start_offset(const std::string& probe_tool, const std::string& input_path);

// The plan of one ramp, with the start offset already known; none when the window is too
// short for every whip length tried.
std::optional<RampPlan> plan_ramp_with_offset(const RampSettings& settings, const RampWindow& w,
                                              double start_offset);

// Probes the start offset with the context's probe program, then plans at the context's rate
// (the conform rate while rendering).
std::optional<RampPlan> plan_ramp(const EngineRunContext& ctx, const RampSettings& settings,
                                  RampWindow w);

// ---- pieces of the planning, exposed for tests ----

// The ramp's output name suffix: "_2x", "_1p25x", then "_rev" with reverse.
std::string ramp_suffix_text(double stride, bool reverse);

// The speed curve of one whip: its scale k and the time of each frame boundary.
struct WhipCurve {
  double k = 1;
  std::vector<double> boundary_times;  // frame_count + 1 entries
};
enum class WhipShape { Rise, Decay, Bell };
double whip_shape(WhipShape shape, double t, double T, double p);
double whip_speed(WhipShape shape, double t, double T, double p, double k);
double whip_integral(WhipShape shape, double T, double p, double k);
WhipCurve whip_curve(WhipShape shape, double T, uint32_t frame_count, double R, double p);

// The motion of a whip's stretch of the series: of its c values the inner ones from
// floor(0.2 c) on, the element at half their count after the shared ascending sort; 0 for none.
double whip_stretch_median(const std::vector<double>& stretch);

// Frame picks and blends of one whip: one entry per output frame.
struct WhipPicks {
  std::vector<uint32_t> picks;
  std::vector<uint32_t> blends;
};
WhipPicks whip_picks(const WhipCurve& curve, WhipShape shape, double T, uint32_t frame_count,
                     double R, double p);

// ECMAScript x ** p for the easing power.
double js_pow(double base, double exponent);

}  // namespace vl
