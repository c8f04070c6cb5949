#pragma once
// Records built once per engine run and handed to every stage of a clip.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup/options.h"

namespace vl {

// Switches and weights of the motion analysis, copied into the context per analysis step.
struct AnalysisParams {
  double dirWeight = 1.0;
  double rmsWindowFactor = 1.0;
  // Stage switches, all on in the engine.
  bool lateEventContext = true;
  bool outAndBack = true;
  bool arcProbe = true;
  bool burstClearing = true;
  bool calmTail = true;
  bool retroReversalPenalty = true;
  bool flashFilter = false;
  bool endBlank = false;
};

// The engine's per-run context. One thread only.
struct EngineRunContext {
  std::string analysis_program;  // vl-analysis (FFMPEG)
  std::string probe_program;     // vl-probe (FFPROBE)
  std::string encoder_program;   // vl-render (FFMPEG_ENC)

  // The current rate: the analysis rate while analysing, the conform rate while rendering.
  FrameRate rate = frame_rate_25();
  double fps = 25.0;

  AnalysisParams analysis;
  std::optional<std::string> cache_dir;  // absent when caches are off
  int pid = 0;

  // Lines queued by measurement and rendering stages; the caller prints and empties them.
  std::vector<std::string> pending_lines;
  // A second queue of pending log lines (motion-curve notes).
  std::vector<std::string> pending_log;

  // Per program path: whether its "ffmpeg version" major number is above 6.
  std::map<std::string, bool> decoder_is_modern;
  // HEVC 4:2:2 encode capability: unknown until first asked.
  std::optional<bool> hevc_422_supported;

  // Accumulated analysis time of the run, milliseconds.
  double analysis_ms = 0;

  // Switches the rate (text, rational, numerator, denominator and frames per second).
  void set_rate(const FrameRate& r) {
    rate = r;
    fps = r.fps();
  }
};

EngineRunContext make_engine_context(const std::string& analysis_program,
                                     const std::string& probe_program,
                                     const std::string& encoder_program, const FrameRate& work_rate,
                                     const EngineOptions& options);

// The run's ramp settings, built from the options before the first clip.
struct RampSettings {
  std::optional<double> targetSeconds;  // always absent
  std::optional<double> fixedRatio;     // always absent
  std::optional<double> bar;            // --bar
  std::string pace = "fast";            // --speed
  double paceWhipSeconds = 1.0;         // 2 slow, 1.5 medium, 1 otherwise
  double playStride = 1;                // --play-stride
  double easingPower = 4.0;
  double weakWhipThreshold = 2.0;
  bool reverse = false;
};

RampSettings make_ramp_settings(const EngineOptions& options);

// The run's output folders.
struct EnginePaths {
  std::string trims;
  std::string ramps;
  std::string footage;
};

// Per-clip analysis record handed to the pipeline.
struct ClipAnalysisRecord {
  double analysisWidth = 1280;
  double effectiveAnalysisWidth = 0;
  double analysisMs = 0;
};

}  // namespace vl
