#pragma once
// The engine's command line: the parsed options record and the standard frame rates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vl {

// One standard rate of the rate table.
struct FrameRate {
  std::string text;      // canonical name, e.g. "23.976"
  std::string rational;  // "24000/1001" or the plain integer "24"
  uint32_t numerator = 25;
  uint32_t denominator = 1;
  uint32_t timebase = 25;
  bool ntsc = false;

  double fps() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
  bool operator==(const FrameRate&) const = default;
};

// `--moments`: every moment, or at most a count.
struct MomentCount {
  bool all = false;
  uint64_t count = 1;
  static MomentCount All() { return MomentCount{true, 0}; }
  static MomentCount Count(uint64_t n) { return MomentCount{false, n}; }
  bool operator==(const MomentCount&) const = default;
};

// The eight standard rates in search order.
const std::vector<FrameRate>& standard_frame_rates();
// The "25" rate (the default conform rate).
const FrameRate& frame_rate_25();
// "23.976, 24, 25, 29.97, 30, 50, 59.94, 60"
std::string frame_rate_list_text();

struct EngineOptions {
  std::vector<std::string> args;
  std::vector<std::string> inputs;
  std::optional<std::string> outDir;
  std::string report = "report.csv";
  double analysisWidth = 1280;
  FrameRate conformRate = frame_rate_25();
  bool conformIs25 = true;
  std::optional<FrameRate> analysisRate;
  MomentCount moments;
  std::optional<std::pair<double, double>> pick;  // (in, out) seconds
  bool colorTagRec709 = false;
  std::vector<std::string> ramps;
  std::string speed = "fast";
  double speedFactor = 1.0;
  std::optional<double> bar;
  double playStride = 1;
  std::string relativeDir;
  std::string fullFingerprintSha256;
  std::vector<uint8_t> autoPresets;  // ascending, distinct, 0..3
  double maxScore = 4;
  double floor = 1.0;
  double barMax = 2.5;
  double dirWeight = 1.0;
  double momentMin = 2;
  std::optional<double> momentMinSrc;
  std::string momentLabel;
  std::string stabilize = "off";  // "all", "auto" or "off"

  bool keepWeakMoments = false;
  bool noFalseStart = false;
  bool flashFilter = false;
  bool keepShort = false;
  bool endBlank = false;
  bool drone = false;
  bool noExtras = false;
  bool rampAsIs = false;
  bool dryRun = false;
  bool json = false;
  bool skipPtc = false;
  bool qc = false;
  bool trimsOnly = false;
  bool rampsOnly = false;
  bool sourceCodec = false;
  bool reverse = false;

  // Fixed values no option sets.
  double minWindowSeconds = 3.0;
  double gapSeconds = 0.3;
  double barFactor = 1.6;
  double edgeInsetSeconds = 0.2;
  double tailCapSeconds = 0.0;
  bool cachesOff = false;
  bool qcOff = false;
  double rmsWindowFactor = 1.0;         // passed to the per-clip context beside dirWeight
  double rampEasingPower = 4.0;         // ramp rendering
  double rampWeakWhipThreshold = 2.0;   // ramp rendering
  double rampExtraSeconds = 0.0;
  bool stageSwitchesOn = true;
  bool legacyPlanning = false;
  std::optional<double> rampTargetSeconds;  // always absent
  std::optional<double> rampFixedRatio;     // always absent
};

Result<EngineOptions> parse_engine_options(const std::vector<std::string>& args);

std::optional<std::string> find_flag_value(const std::vector<std::string>& args, std::string_view name);
bool has_flag(const std::vector<std::string>& args, std::string_view flag);
double parse_number_option(const std::vector<std::string>& args, std::string_view name,
                           std::string_view default_text);
double parse_number_flag(std::string_view text);
// "smooth" 0, "moderate" 1, "action" 2, "shaky" 3; ASCII case-insensitive.
std::optional<uint8_t> parse_preset(std::string_view text);
// Name of a preset number ("smooth" ... "shaky").
std::string preset_name(uint8_t preset);

enum class RateParse { Absent, Valid, Invalid };
struct ParsedRate {
  RateParse state = RateParse::Absent;
  FrameRate rate;
};
ParsedRate parse_frame_rate(const std::optional<std::string>& text);

const std::vector<std::string>& easing_names();
std::string default_speed();
// A --report value as a path below the data folder: split at "/" and "\", dropping empty,
// "." and ".." parts; nothing left gives "report.csv".
std::string report_relative_name(std::string_view value);

struct TimelineTarget {
  double seconds = 0;
  std::string label;
};
// The wished moment length in source seconds.
TimelineTarget timeline_target(const EngineOptions& options, double source_fps, double analysis_rate);

}  // namespace vl
