#pragma once
// Keyframe luma of a source: measured with signalstats on keyframes, cached per file stamp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ahead.h"
#include "curve/pick_types.h"
#include "base/result.h"
#include "base/process.h"

namespace vl {

struct EngineRunContext;

// The keyframe luma run of a source started ahead of the clip guards (beside the clip's other
// decoding), when they will measure it: the cache has no usable rows for the source. While the
// object lives, the first luma_keyframes call for that source takes the run's answer; an answer
// never taken is dropped, so no cache file appears that a run in turn would not write.
class LumaAhead {
 public:
  LumaAhead(EngineRunContext& ctx, const std::string& source, const std::string& cacheDir,
            bool cachesOff);
  ~LumaAhead();
  LumaAhead(const LumaAhead&) = delete;
  LumaAhead& operator=(const LumaAhead&) = delete;

  // The answer of the run started for `source`, once; none when there is no such run.
  static std::optional<Result<ToolOutput>> take(const std::string& source);

 private:
  std::string source_;
  std::optional<Ahead<Result<ToolOutput>>> run_;
};

// Measures the luma of every keyframe of the source at 64x36. A decoder that cannot be
// started is an error; one that fails gives no keyframes.
Result<std::vector<LumaKeyframe>> luma_keyframes(EngineRunContext& ctx, const std::string& source);

// The keyframe rows in the decoder's text output (time, YAVG, YHIGH, YMAX, YLOW, YMIN).
std::vector<LumaKeyframe> parse_luma_output(std::string_view text);

// The ".luma.json" form: an array of arrays, absent values as null.
std::string luma_rows_json(const std::vector<LumaKeyframe>& rows);
// Reads that form; absent when the text is not JSON or not an array.
std::optional<std::vector<LumaKeyframe>> luma_rows_from_json(std::string_view text);

// The rows for a source: from the cache folder when a file for its current stamp is there,
// else measured (and stored, unless caches are off or the stamp cannot be taken).
Result<std::vector<LumaKeyframe>> cached_luma_rows(EngineRunContext& ctx, const std::string& source,
                                                   const std::string& cacheDir, bool cachesOff);

}  // namespace vl
