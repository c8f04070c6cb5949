#pragma once
// The Auto preset choice (--auto): a quick probe of the clip's motion proposes one of four
// movement presets; the clip is analysed with it and the choice steps up to a more tolerant
// allowed preset while the "low" moments cover more of the clip than the usable ones.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "picking/auto.h"
#include "picking/clipguards.h"
#include "setup/context.h"
#include "curve/coverage.h"
#include "setup/options.h"
#include "curve/pick_types.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

struct AnalysisFrame;

// One row of the preset table. `guards` is the value given to --no-false-start, --flash-filter,
// --keep-short and --end-blank.
struct AutoPresetRow {
  std::string_view name;
  double floor;
  double barmax;
  double maxscore;
  double dirweight;
  bool guards;
};

// "smooth", "moderate", "action", "shaky" (indices 0 to 3).
const std::array<AutoPresetRow, 4>& auto_preset_table();

// A copy of the options with the preset's picking numbers and guard switches, the moment length
// of source (--moment-min-src, 2.0 when not given), and no --auto list.
EngineOptions auto_preset_options(const EngineOptions& options, uint8_t preset);

// The probe's options: maxscore 6.0, floor 1.6, barmax 3.5, dirweight 0.0, guard switches on.
EngineOptions auto_probe_options(const EngineOptions& options);

// The probe level 0..3 of a probe curve's base level series (3 for an empty series).
int auto_probe_level(const std::vector<float>& baseLevel);

// The allowed preset nearest the level (the smaller on a tie); "smooth" is bumped to the
// smallest other allowed preset when "action" or "shaky" is allowed and --drone is off.
uint8_t auto_start_preset(const std::vector<uint8_t>& allowed, int level, bool drone);

// The smallest allowed preset above `current`, if any.
std::optional<uint8_t> auto_next_preset(const std::vector<uint8_t>& allowed, uint8_t current);

// True when the low windows cover more seconds than the usable ones (a NaN comparison is false).
bool auto_low_outweighs(const std::vector<SecondsWindow>& windows);

// One clip-guard analysis of the clip under the given (preset) options.
using ClipGuardRun = std::function<Result<ClipGuardResult>(const EngineOptions& preset_options)>;

// What the choice knows about the clip.
struct AutoClipInput {
  const std::vector<AnalysisFrame>* records = nullptr;  // the clip's per-frame analysis records
  double analysisWidth = 0;
  double sourceFps = 0;
  double duration = 0;   // source duration, seconds
  bool forceReview = false;
};

// The accepted preset and its analysis.
struct AcceptedAutoPreset {
  uint8_t preset = 0;
  std::string name;
  bool steppedUp = false;
  EngineOptions options;  // the accepted preset's options, used for the rest of the clip
  ClipAnalysis analysis;
  std::vector<MomentEntry> moments;
  std::vector<FrameSpan> extras;  // frame ranges of the calm extras (none with forceReview)
};

// Runs the choice with `run` as the clip-guard analysis (called with the preset options; it must
// not print the pending lines itself). Prints the accepted run's pending lines on `out`. A failed
// run fails the choice with its error.
Result<AcceptedAutoPreset> choose_auto_preset(const EngineOptions& options, EngineRunContext& ctx,
                                      Writer& out, const AutoClipInput& clip,
                                      const ClipGuardRun& run);

// The choice for the per-clip pipeline (with --auto, in place of its single clip-guard call):
// every run is `apply_clip_guards` with the preset options, the first-call flag clear and one
// luma slot shared by the runs of the clip. Includes the drone split and calm extras unless
// `forceReview` is set.
Result<AcceptedAutoPreset> run_auto_preset_choice(const EngineOptions& options, EngineRunContext& ctx,
                                          Writer& out, const std::vector<AnalysisFrame>& frames,
                                          double analysisWidth, const std::string& sourcePath,
                                          double sourceFps, double durationSeconds,
                                          const std::string& cacheDir, bool forceReview);

}  // namespace vl
