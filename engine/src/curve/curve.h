#pragma once
// The motion curve: per-frame motion level and companion series of one clip, built from the
// analysis tool's per-frame records.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl {

struct AnalysisFrame;
struct EngineRunContext;

// Field statistics of one analysed frame (all zero for a frame without statistics).
struct FieldStats {
  double fields = 0;
  double gridCoverage = 0;
  double fieldDeviation = 0;
  double regionSpread = 0;
  double edgeRadial = 0;
  double sideAgreement = 0;
};

struct MotionCurve {
  std::vector<double> level;                                  // M frames: final motion level
  std::vector<uint8_t> held;                                  // M frames: 1 on held stretches
  std::vector<std::pair<uint64_t, uint64_t>> outAndBack;      // (component, frame)
  std::vector<float> baseLevel;                               // M frames: level before raises
  std::vector<double> meanMotion;                             // M frames: mean motion P
  std::vector<double> consistency;                            // M frames: direction consistency R
  std::vector<uint8_t> steady;                                // M frames: smooth zoom push
  std::array<std::vector<double>, 4> components;              // N frames each: smoothed x, y, zoom, rotation (scaled)
  std::vector<FieldStats> fieldStats;                         // N frames
};

// Everything the curve pass reads besides the frames; the engine fills it from its run context.
struct CurveSettings {
  double fps = 25;
  double dirWeight = 1.0;
  double rmsFactor = 1.0;
  bool contextChecks = true;   // context checks of late events
  bool outAndBackTest = true;
  bool arcProbe = true;
  bool burstClearing = true;
  bool calmTail = true;
  bool retroReversal = true;
  bool flashFilter = false;
  bool endBlank = false;
  // Present when the clip's source path is known: answers whether the camera kept moving in one
  // continuous arc between two times (seconds).
  std::function<bool(double start, double end)> arcAnswer;
  // Log lines for the caller to print later ("take kept continuous"); may be null.
  std::vector<std::string>* pendingLines = nullptr;
};

// The curve pass on explicit settings.
MotionCurve build_curve(const CurveSettings& settings, const std::vector<AnalysisFrame>& frames,
                        double analysisWidth);

// The curve pass for the engine: settings from the run context, the arc probe on the source
// path when one is given; "take kept continuous" lines go to the context's pending lines.
MotionCurve build_motion_curve(EngineRunContext& ctx, const std::vector<AnalysisFrame>& frames,
                               const std::optional<std::string>& sourcePath, double analysisWidth);

}  // namespace vl
