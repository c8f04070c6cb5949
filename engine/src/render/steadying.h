#pragma once
// Steadying of a rendered trim: an analysis pass and a transform pass of vl-render, the
// steadied picture replacing the trim.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vl {

struct EngineRunContext;
struct EncodeSource;

// Steadies the last `keep_seconds` of the file at `input` and replaces the file with the
// result; returns the new duration in seconds. On failure the input is left unchanged and no
// temporary file remains.
Result<double> steady_clip(EngineRunContext& ctx, const EncodeSource& source,
                           const std::string& input, double keep_seconds);

// "-ss" and the start (3 decimals) when more than the kept length precedes it, else nothing.
std::vector<std::string> steadying_start_args(double duration, double keep_seconds);

// The analysis pass's scale ("scale={}:-2," for inputs wider than 1920, else "") and the
// factor R = width / min(width, 1920) that takes its results back to full size.
struct SteadyingScale {
  std::string scale_part;
  double factor = 1;
  bool rescale = false;  // factor above 1.001
};
SteadyingScale steadying_scale(double width);

// The analysis pass's filter text for a result path: scale part, the analysis filter with its
// fixed options and the quoted path.
std::string steadying_analysis_filter(const std::string& scale_part, const std::string& result_path);
// The transform pass's filter text: the transform filter reading the quoted result path, its
// further options and the colour tags of the source.
std::string steadying_transform_filter(const std::string& result_path,
                                       const std::string& setparams);

// Multiplies the motion and position values (the first five numbers of every local motion)
// of an analysis result by `factor`, rounded as Math.round and limited to ±32767 (NaN gives
// 0). The walk ends at the first damaged entry. Fails with "analysis file not readable" when
// the bytes do not start with the result signature.
Result<std::string> rescale_motion_result(std::string_view bytes, double factor);

}  // namespace vl
