#pragma once
// Ramp renders: the part-by-part piped render (one decoder per piece into one encoder), the
// one-pass filter-graph render of one variant, and the batch render of several variants.
#include <cstdint>
#include <string>
#include <vector>

#include "setup/context.h"
#include "media/media.h"
#include "render/ramp_plan.h"
#include "base/result.h"

namespace vl {

// Graphs longer than this go through a script file instead of one argument (Linux caps a
// single argument at 128 KiB).
inline constexpr size_t kLongGraphBytes = 32 * 1024;

// FFmpeg's expression evaluator refuses sums nested deeper than about 100 terms; longer
// frame lists are summed in a balanced tree of parenthesised chains of at most this many.
inline constexpr size_t kSelectChainTerms = 64;
// The select expression of a frame list: "eq(n,a)+eq(n,b)+…" (indices plus the offset),
// grouped in balanced parentheses when the list is longer than one chain.
std::string ramp_select_expr(const std::vector<uint32_t>& frames, int64_t offset);

// The conform rate as the filters write it: R, and R in parentheses unless its denominator is 1.
struct RateTexts {
  std::string rate;  // "25", "24000/1001"
  std::string expr;  // "25", "(24000/1001)"
};
RateTexts rate_texts(const EngineRunContext& ctx);

// Per-piece decode range: look-back J, look-ahead E, start frame, frame count, offset.
struct PieceRange {
  int64_t look_back = 0;
  int64_t look_ahead = 0;
  int64_t start = 0;
  int64_t count = 0;
  int64_t offset = 0;
};
PieceRange piece_range(const RampPiece& piece, int64_t window_start);

// "tmix=frames=N," (with the 4:4:4 conversion first for a "yuv422p10le" clip), or "".
std::string blend_part(const RampPiece& piece, const std::string& pix_fmt);
// The select part of a piece in the batch graph: "" for a "normal" piece.
std::string select_part(const RampPiece& piece, const std::string& pix_fmt, int64_t offset);

// The batch graph of several plans; lo and hi are the decode range over all pieces.
struct BatchGraph {
  std::string graph;
  int64_t lo = 0;
  int64_t hi = 0;
};
BatchGraph ramp_batch_graph(const std::vector<RampPlan>& plans, const EncodeSource& src,
                            const RateTexts& rate);
// The one-pass graph of one plan (one input per piece).
std::string ramp_one_pass_graph(const RampPlan& plan, const EncodeSource& src, const RateTexts& rate);

// Pixel-shape fragment ",setsar=a/b" from the probe's sample aspect ratio text; "" when the
// text is no valid ratio. Quarter turns swap the pair.
std::string pixel_shape_fragment(const std::string& probe_text, double rotation);

// The decoder filter chain of one piece in the part-by-part render.
std::string conform_piece_chain(const RampPiece& piece, const EncodeSource& src,
                                const RateTexts& rate, bool wide_chroma, int64_t offset);
// True when some piece that is not "normal" blends more than one frame.
bool has_blended_segment(const RampPlan& plan);

// Writes the plan's output file piece by piece; removes it and returns the message on failure.
Status render_conform(EngineRunContext& ctx, const EncodeSource& src, const std::string& kind,
                      const RampPlan& plan);
// Several variants of one source in one encoder run.
Status render_ramp_batch(EngineRunContext& ctx, const EncodeSource& src,
                         const std::vector<RampPlan>& plans);
// One variant in one encoder run, the source opened once per piece.
Status render_ramp_one_pass(EngineRunContext& ctx, const EncodeSource& src, const RampPlan& plan,
                            const std::string& kind);

// A graph as arguments: {option, graph} when short, else {script option, file} with the
// graph written to a private temporary file that lives as long as this value.
class GraphArgs {
 public:
  GraphArgs() = default;
  GraphArgs(const GraphArgs&) = delete;
  GraphArgs& operator=(const GraphArgs&) = delete;
  GraphArgs(GraphArgs&& other) noexcept;
  GraphArgs& operator=(GraphArgs&& other) noexcept;
  ~GraphArgs();
  std::vector<std::string> args;
  std::string script_path;  // empty when inline
};
// `option` is "-filter_complex" (script: "-filter_complex_script") or "-vf"
// (script: "-filter_script:v").
Result<GraphArgs> graph_args(const std::string& option, const std::string& graph,
                             size_t long_bytes = kLongGraphBytes);

}  // namespace vl
