#pragma once
// The moment loop of a clip: label, seconds, grade, shake, trim, QC fix, event, report row,
// steadying and ramps for each picked moment.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup/context.h"
#include "media/media.h"
#include "setup/options.h"
#include "curve/pick_types.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

// What the pipeline hands to the moment loop for one clip.
struct DeliveryClip {
  std::string path;          // as given to the engine
  std::string display_name;  // file name
  std::vector<MomentEntry> moments;  // positions in analysed frames
  bool manual = false;
  // The manual window in source seconds, delivered as picked: its frames at the analysis rate
  // would move an edge the user set on another rate's frame (0.02 s becomes 0.04 s at 25p).
  std::optional<std::pair<double, double>> manual_seconds;
  bool force_review = false;
  bool lower_ok = false;
  std::optional<uint8_t> auto_preset;
  bool auto_stepped_up = false;
  std::vector<std::pair<int64_t, int64_t>> auto_extras;  // (start frame, end frame)
  const MotionCurve* curve = nullptr;  // the clip-guard pass's curve; none for manual clips
  MediaProbe probe;
  EncodeSource source;
  double analysis_rate = 25;  // the run context's frames per second when the clip began
  double effective_analysis_width = 0;
};

// Moment k of n: the --moment-label text for a single moment, else A … Z, AA, AB, …
std::string moment_label(size_t k, size_t n, const std::string& option_label);

// Source seconds of moment k: for automatic clips inset, then stretched towards the target; a
// manual window as it was picked.
std::pair<double, double> moment_seconds(const std::vector<MomentEntry>& moments, size_t k, bool manual,
                                         double rate, double duration, double target);
// The seconds of the clip's moment k: the manual window's own when it has them.
std::pair<double, double> delivered_seconds(const DeliveryClip& clip, size_t k, double target);

// The grade after the shake check: "low" when the shake mean is far above the score.
bool low_by_shake(std::optional<double> shake_mean, double score, const std::string& grade, bool manual);

// The mean shake of [in, out) from a ".shk" file's bytes; none when malformed or empty.
std::optional<double> shake_mean_from_cache(std::string_view bytes, double in, double out);

// Runs the moment loop. The first failing trim, QC fix, steadying or inline ramp render fails the
// clip with its text; the moments before it keep their files, events and rows.
Status deliver_moments(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                       const RampSettings& ramp_settings, const EnginePaths& paths,
                       const std::string& data_dir, const std::optional<std::string>& cache_dir,
                       std::vector<std::string>& report_lines, const DeliveryClip& clip);

}  // namespace vl
