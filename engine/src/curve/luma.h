#pragma once
// Keyframe luma of a source: measured with signalstats on keyframes, cached per file stamp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "curve/pick_types.h"
#include "base/result.h"

namespace vl {

struct EngineRunContext;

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
