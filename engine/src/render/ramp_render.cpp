// Ramp renders: filter graphs for one or several variants, and the part-by-part piped render.
#include "render/ramp_render.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "media/encode.h"
#include "media/ffmpeg.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "base/privtmp.h"
#include "base/files.h"
#include "base/text.h"
#include "base/tool_args.h"
#include "base/utf8.h"

namespace vl {

namespace {

// Turns ramp plans into encoder runs in three ways. render_ramp_batch reads one stretch of source
// and splits it among the pieces of several plans, render_ramp_one_pass opens one input per piece,
// and render_conform pipes raw frames from one decoder per piece into an encoder. They share
// piece_range, which tells what to read around a piece for blending, and the blend and select
// fragments that count frames from that start. Long graphs go into a script file that lives as
// long as its GraphArgs. A run that fails has its output files removed before the error is
// returned.
const char* const kWideChroma = "yuv422p10le";

std::string num(double x) { return format_js_number(x); }
// Goes through double, which is exact up to 2^53. Callers cast unsigned values to double
// themselves, as they would fit both overloads equally well.
std::string num(int64_t x) { return format_js_number(static_cast<double>(x)); }

std::string seconds_text(int64_t frames, double fps) {
  // Seek times and lengths are given in source seconds: 10 frames at 25 fps are "0.4000".
  return format_js_fixed(static_cast<double>(frames) / fps, 4);
}

std::vector<std::string> output_args(EngineRunContext& ctx, const EncodeSource& src,
                                     const RampPlan& plan, const std::string& label,
                                     const RateTexts& rate) {
  // The encoder applies these options to the next output path, so the path has to close the list;
  // a batch can then append one such list after another.
  std::vector<std::string> out{"-map", label, "-r", rate.rate};
  for (auto& a : encoder_args(src, ctx, "150M")) out.push_back(a);
  for (auto& a : color_args(src)) out.push_back(a);
  out.push_back("-an");
  for (auto& a : container_args()) out.push_back(a);
  out.insert(out.end(), {"-movflags", "+faststart+write_colr", plan.output_path});
  return out;
}

// Whole number with an optional sign, as the probe writes sample aspect ratios.
bool read_whole(std::string_view t, long long& out) {
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  // Refuses a lone sign, and more than 12 digits so that the sum below cannot overflow. `out` is
  // left as it was on failure.
  if (i >= t.size() || t.size() - i > 12) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The result is ignored, because the file may not exist yet when a run fails early.
void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

std::string balanced_select(const std::vector<uint32_t>& frames, size_t from, size_t to, int64_t offset) {
  // Longer lists are halved until a half fits one chain, so nesting grows with the logarithm of
  // the length. If the limit were 100, 250 frames would become 125 + 125 and then chains of 63,
  // 62, 63 and 62.
  if (to - from <= kSelectChainTerms)
    return frame_select_expr(std::vector<uint32_t>(frames.begin() + static_cast<long>(from),
                                                   frames.begin() + static_cast<long>(to)),
                             offset);
  size_t mid = from + (to - from + 1) / 2;
  return "(" + balanced_select(frames, from, mid, offset) + ")+(" + balanced_select(frames, mid, to, offset) + ")";
}

}  // namespace

std::string ramp_select_expr(const std::vector<uint32_t>& frames, int64_t offset) {
  if (frames.size() <= kSelectChainTerms) return frame_select_expr(frames, offset);
  return balanced_select(frames, 0, frames.size(), offset);
}

// ---- graph arguments ----

GraphArgs::GraphArgs(GraphArgs&& other) noexcept
    : args(std::move(other.args)), script_path(std::move(other.script_path)) {
  // A moved-from string may still hold its text, and the old object's destructor would then delete
  // a script the new owner needs.
  other.script_path.clear();
}
GraphArgs& GraphArgs::operator=(GraphArgs&& other) noexcept {
  if (this != &other) {
    // The script held so far loses its owner here, so it is deleted before the new path is taken
    // over.
    if (!script_path.empty()) remove_quietly(script_path);
    args = std::move(other.args);
    script_path = std::move(other.script_path);
    other.script_path.clear();
  }
  return *this;
}
GraphArgs::~GraphArgs() {
  // Deleting here means a GraphArgs must outlive the run that reads its script.
  if (!script_path.empty()) remove_quietly(script_path);
}

Result<GraphArgs> graph_args(const std::string& option, const std::string& graph, size_t long_bytes) {
  GraphArgs g;
  // A graph of up to `long_bytes` goes straight onto the command line and leaves `script_path`
  // empty, so there is nothing to delete later.
  if (graph.size() <= long_bytes) {
    g.args = {option, graph};
    return g;
  }
  std::string path = join_path({private_temp_dir(), "ramp-graph-" + random_hex(12) + ".txt"});
  auto fd = create_exclusive(path);
  if (!fd.ok()) return err("Could not write the filter graph file: " + fd.error());
  g.script_path = path;  // removed with `g` from here on
  bool ok = write_all_fd(fd.value(), graph);
  ::close(fd.value());
  // Returning destroys `g`, which also deletes the partly written file.
  if (!ok) return err("Could not write the filter graph file " + path + ".");
  // The script form of the option differs by kind: the complex graph has its own, and any other
  // option is treated as a simple video filter.
  g.args = {option == "-filter_complex" ? "-filter_complex_script" : "-filter_script:v", path};
  return g;
}

// ---- shared piece quantities ----

RateTexts rate_texts(const EngineRunContext& ctx) {
  RateTexts r;
  r.rate = ctx.rate.rational;
  // A fractional rate such as 30000/1001 is bracketed so that it stays one value inside the
  // timestamp expressions.
  r.expr = ctx.rate.denominator == 1 ? r.rate : "(" + r.rate + ")";
  return r;
}

// tmix averages a frame with those before it, so a forward zone reads up to blend - 1 earlier
// frames, fewer near the start of the file. A reversed piece blends with later frames instead and
// reads `extra` past its span. Window start 100, first 0, span 10 and blend 4 give start 97, count
// 13, offset 3.
PieceRange piece_range(const RampPiece& piece, int64_t window_start) {
  PieceRange r;
  if (piece.kind == "zone" && piece.blend >= 2 && !piece.reversed)
    r.look_back = std::min<int64_t>(window_start + piece.first, static_cast<int64_t>(piece.blend) - 1);
  r.look_ahead = piece.reversed ? piece.extra : 0;
  r.start = window_start + piece.first - r.look_back;
  r.count = r.look_back + r.look_ahead + piece.span;
  // One of the two is zero. For a reversed piece, selecting `look_ahead` frames later picks the
  // average that ends there and so reaches back to the wanted frame.
  r.offset = r.look_back + r.look_ahead;
  return r;
}

std::string blend_part(const RampPiece& piece, const std::string& pix_fmt) {
  if (piece.blend <= 1) return "";
  // The fragment ends in a comma because a select follows it. 4:2:2 input is widened to 4:4:4
  // first, so blended pieces leave in another pixel format than plain ones; render_conform evens
  // that out.
  std::string prefix = pix_fmt == kWideChroma ? "format=yuv444p10le," : "";
  return prefix + "tmix=frames=" + num(static_cast<double>(piece.blend)) + ",";
}

std::string select_part(const RampPiece& piece, const std::string& pix_fmt, int64_t offset) {
  if (piece.kind == "normal") return "";
  // Blending has to precede the select, or tmix would average the picked frames with each other
  // instead of with their source neighbours. Reversing comes last because that filter holds its
  // input in memory, which is then just the picks.
  std::string s = blend_part(piece, pix_fmt) + "select='" + ramp_select_expr(piece.frames, offset) + "',";
  if (piece.reversed) s += "reverse,";
  return s;
}

BatchGraph ramp_batch_graph(const std::vector<RampPlan>& plans, const EncodeSource& src,
                            const RateTexts& rate) {
  BatchGraph g;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  size_t total = 0;
  for (const auto& plan : plans)
    for (const auto& piece : plan.pieces) {
      // The shared input has to span the earliest start to the latest end, including the frames
      // read for blending.
      PieceRange r = piece_range(piece, plan.window_start);
      lo = std::min(lo, static_cast<double>(r.start));
      hi = std::max(hi, static_cast<double>(r.start + r.count));
      ++total;
    }
  // Without pieces the bounds are still infinite and could not be cast to integers.
  if (total == 0) lo = hi = 0;
  g.lo = static_cast<int64_t>(lo);
  g.hi = static_cast<int64_t>(hi);
  std::string out = "[0:v]split=" + num(static_cast<double>(total));
  for (size_t i = 0; i < total; ++i) out += "[s" + std::to_string(i) + "]";
  // Runs on across the plans, so labels stay unique and match the split outputs declared above.
  size_t number = 0;
  for (size_t p = 0; p < plans.size(); ++p) {
    std::string labels;
    for (const auto& piece : plans[p].pieces) {
      PieceRange r = piece_range(piece, plans[p].window_start);
      std::string n = std::to_string(number++);
      // Trim counts from g.lo, where the input was opened, and its end is exclusive: g.lo = 97 and
      // a piece at 107 with 13 frames give 10 to 23. The closing setpts spaces the picks evenly,
      // so frame 5 at rate 25 plays at 0.2 s.
      out += ";[s" + n + "]trim=start_frame=" + num(r.start - g.lo) + ":end_frame=" +
             num(r.start - g.lo + r.count) + ",setpts=PTS-STARTPTS," +
             select_part(piece, src.pix_fmt, r.offset) + "setpts=N/(" + rate.expr + "*TB)[b" + n + "]";
      labels += "[b" + n + "]";
    }
    // concat joins its inputs in label order, which is the order of the plan's pieces.
    out += ";" + labels + "concat=n=" + std::to_string(plans[p].pieces.size()) + ":v=1:a=0,fps=" +
           rate.rate + setparams_filter(src) + "[vo" + std::to_string(p) + "]";
  }
  g.graph = std::move(out);
  return g;
}

std::string ramp_one_pass_graph(const RampPlan& plan, const EncodeSource& src, const RateTexts& rate) {
  std::string filters, labels;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const auto& piece = plan.pieces[i];
    // Input i is already cut to this range by its own seek, so no trim is needed. The numbering
    // relies on render_ramp_one_pass adding inputs in piece order.
    PieceRange r = piece_range(piece, plan.window_start);
    std::string n = std::to_string(i);
    if (!filters.empty()) filters += ";";
    if (piece.kind == "normal") {
      filters += "[" + n + ":v]setpts=N/(" + rate.expr + "*TB)[v" + n + "]";
    } else {
      filters += "[" + n + ":v]" + blend_part(piece, src.pix_fmt) + "select='" +
                 ramp_select_expr(piece.frames, r.offset) + "'," + (piece.reversed ? "reverse," : "") +
                 "setpts=N/(" + rate.expr + "*TB)[v" + n + "]";
    }
    labels += "[v" + n + "]";
  }
  return filters + ";" + labels + "concat=n=" + std::to_string(plan.pieces.size()) + ":v=1:a=0,fps=" +
         rate.rate + setparams_filter(src) + "[vo]";
}

// ---- one-pass and batch renders ----

Status render_ramp_batch(EngineRunContext& ctx, const EncodeSource& src,
                         const std::vector<RampPlan>& plans) {
  if (plans.empty()) return {};
  // The source path and frame rate of the first plan serve the whole batch, so the plans must
  // share one source.
  const RampPlan& first = plans.front();
  RateTexts rate = rate_texts(ctx);
  BatchGraph g = ramp_batch_graph(plans, src, rate);
  auto input = run_ffmpeg(ctx, first.source_path, ctx.encoder_program);
  if (!input.ok()) return err(input.error());
  auto graph = graph_args("-filter_complex", g.graph);
  if (!graph.ok()) return err(graph.error());
  // Seek and length stand before the input and so limit what is decoded, not what is written.
  std::vector<std::string> args{"-hide_banner", "-y", "-ss", seconds_text(g.lo, first.source_fps), "-t",
                                seconds_text(g.hi - g.lo, first.source_fps)};
  args.insert(args.end(), input->begin(), input->end());
  args.insert(args.end(), graph->args.begin(), graph->args.end());
  // Output p maps the label [vo p] that ramp_batch_graph gave to plan p, so both have to walk the
  // plans in the same order.
  for (size_t p = 0; p < plans.size(); ++p) {
    auto out = output_args(ctx, src, plans[p], "[vo" + std::to_string(p) + "]", rate);
    args.insert(args.end(), out.begin(), out.end());
  }
  auto run = run_encode(ctx, args);
  if (run.ok() && run->success()) return {};
  // A failed attempt's files go at once: a full disk needs the room for the fallback.
  for (const auto& plan : plans) remove_quietly(plan.output_path);
  if (!run.ok()) return err(run.error());
  return err("ramp batch failed: " + tool_error_excerpt(utf8_lossy(run->stderr_bytes), 4));
}

Status render_ramp_one_pass(EngineRunContext& ctx, const EncodeSource& src, const RampPlan& plan,
                            const std::string& kind) {
  RateTexts rate = rate_texts(ctx);
  std::vector<std::string> args{"-hide_banner", "-y"};
  for (const auto& piece : plan.pieces) {
    PieceRange r = piece_range(piece, plan.window_start);
    auto input = run_ffmpeg(ctx, plan.source_path, ctx.encoder_program);
    if (!input.ok()) return err(input.error());
    // The options go in front of the input they limit; a piece has its own pair, even where ranges
    // overlap because of blending.
    args.insert(args.end(), {"-ss", seconds_text(r.start, plan.source_fps), "-t",
                             seconds_text(r.count, plan.source_fps)});
    args.insert(args.end(), input->begin(), input->end());
  }
  auto graph = graph_args("-filter_complex", ramp_one_pass_graph(plan, src, rate));
  if (!graph.ok()) return err(graph.error());
  args.insert(args.end(), graph->args.begin(), graph->args.end());
  auto out = output_args(ctx, src, plan, "[vo]", rate);
  args.insert(args.end(), out.begin(), out.end());
  auto run = run_encode(ctx, args);
  if (run.ok() && run->success()) return {};
  // Removed before either error return, so a half-written file is not left behind as a finished
  // ramp.
  remove_quietly(plan.output_path);
  if (!run.ok()) return err(run.error());
  return err("ramp " + kind + " failed: " + tool_error_excerpt(utf8_lossy(run->stderr_bytes), 4));
}

// ---- part-by-part render ----

std::string pixel_shape_fragment(const std::string& probe_text, double rotation) {
  std::string_view t = trim_js_space(probe_text);
  std::vector<std::string_view> pieces = split_at(t, ':');
  long long a = 0, b = 0;
  // A ratio that cannot be read, or one with a zero or negative side such as "0:1", adds no filter
  // at all.
  if (pieces.size() < 2 || !read_whole(pieces[0], a) || !read_whole(pieces[1], b) || a < 1 || b < 1)
    return "";
  double quarter = js_round(rotation / 90);  // only its parity matters
  // An odd number of quarter turns swaps width and height, and the pixel ratio with them: "4:3" at
  // 90 or -90 degrees becomes 3/4. A rotation that is not finite leaves it alone.
  bool odd = std::isfinite(quarter) && std::fmod(std::fabs(quarter), 2) == 1;
  if (odd) std::swap(a, b);
  return ",setsar=" + std::to_string(a) + "/" + std::to_string(b);
}

bool has_blended_segment(const RampPlan& plan) {
  return std::any_of(plan.pieces.begin(), plan.pieces.end(),
                     [](const RampPiece& p) { return p.kind != "normal" && p.blend > 1; });
}

std::string conform_piece_chain(const RampPiece& piece, const EncodeSource& src,
                                const RateTexts& rate, bool wide_chroma, int64_t offset) {
  std::string chain;
  if (piece.kind == "normal") {
    chain = "setpts=N/(" + rate.expr + "*TB)";
  } else {
    chain = blend_part(piece, src.pix_fmt) + "select='" + ramp_select_expr(piece.frames, offset) + "'," +
            (piece.reversed ? "reverse," : "") + "setpts=N/(" + rate.expr + "*TB)";
  }
  // Applied to plain pieces too, so that the decoders feed the pipe from the same chroma format
  // whether or not their piece is blended.
  if (wide_chroma) chain += ",format=yuv444p10le";
  // Raw video has no frame headers, so frames must be exactly the size the encoder is told; one
  // extra row would shift everything after it.
  chain += ",crop=" + num(src.width) + ":" + num(src.height) + ":0:0";
  return chain;
}

Status render_conform(EngineRunContext& ctx, const EncodeSource& src, const std::string& kind,
                      const RampPlan& plan) {
  // 1. Frame size.
  auto whole = [](double v) { return v >= 2 && std::floor(v) == v && std::isfinite(v); };
  // The size is written as text into the crop and the encoder's raw input, neither of which can
  // use a fraction or an infinite value.
  if (!whole(src.width) || !whole(src.height)) return err("frame size unknown");
  // 2. Codec arguments and the pipe's pixel format.
  std::vector<std::string> codec = encoder_args(src, ctx, "150M");
  auto pf = std::find(codec.begin(), codec.end(), "-pix_fmt");
  if (pf == codec.end() || pf + 1 == codec.end()) return err("no encode pixel format");
  // The decoders write the format the encoder will store, taken from its own arguments, and the
  // raw input is declared with the same one.
  const std::string pipe_fmt = *(pf + 1);
  // 3. Pixel shape.
  auto sar = run_tool(ctx.probe_program, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=sample_aspect_ratio", "-of", "default=nw=1:nk=1",
                                          plan.source_path});
  if (!sar.ok()) return err(sar.error());
  if (!sar->success()) return err("pixel shape unreadable");
  // The raw pipe carries no pixel ratio, so it is read from the source and set again on the
  // encoder's side.
  const std::string shape = pixel_shape_fragment(utf8_lossy(sar->stdout_bytes), src.rotation);
  // 4-5. Decoder lists.
  const RateTexts rate = rate_texts(ctx);
  // One blended piece is enough to widen the chroma of the whole plan.
  const bool wide = src.pix_fmt == kWideChroma && has_blended_segment(plan);
  std::vector<GraphArgs> chains;  // keeps script files alive until the run ends
  std::vector<std::vector<std::string>> decoders;
  for (const auto& piece : plan.pieces) {
    PieceRange r = piece_range(piece, plan.window_start);
    auto input = run_ffmpeg(ctx, plan.source_path, ctx.encoder_program);
    if (!input.ok()) return err(input.error());
    auto chain = graph_args("-vf", conform_piece_chain(piece, src, rate, wide, r.offset));
    if (!chain.ok()) return err(chain.error());
    std::vector<std::string> dec{"-hide_banner", "-nostats", "-loglevel", "error",
                                 "-ss", seconds_text(r.start, plan.source_fps),
                                 "-t", seconds_text(r.count, plan.source_fps)};
    dec.insert(dec.end(), input->begin(), input->end());
    dec.insert(dec.end(), chain->args.begin(), chain->args.end());
    // Passthrough keeps the encoder program from dropping or repeating frames to even out the
    // rate; the number of frames is settled by the select.
    dec.insert(dec.end(), {"-an", "-fps_mode", "passthrough", "-pix_fmt", pipe_fmt, "-f", "rawvideo", "pipe:1"});
    decoders.push_back(std::move(dec));
    chains.push_back(std::move(chain.value()));
  }
  // 6. Encoder list.
  std::vector<std::string> enc{"-hide_banner", "-y", "-f", "rawvideo", "-pix_fmt", pipe_fmt,
                               "-s", num(src.width) + "x" + num(src.height), "-r", rate.rate,
                               "-i", "pipe:0", "-vf", "fps=" + rate.rate + setparams_filter(src) + shape,
                               "-r", rate.rate};
  enc.insert(enc.end(), codec.begin(), codec.end());
  for (auto& a : color_args(src)) enc.push_back(a);
  enc.push_back("-an");
  for (auto& a : container_args()) enc.push_back(a);
  enc.insert(enc.end(), {"-movflags", "+faststart+write_colr", plan.output_path});
  // 7-9. Run.
  auto run = run_pipe_pair(ctx.encoder_program, decoders, enc);
  // The pair could not be run at all, so no retry is made; the software retry is for a run that
  // ended with a failing exit code.
  if (!run.ok()) {
    remove_quietly(plan.output_path);
    return err(run.error());
  }
  if (run->exit_code == 0) return {};
  // 10. One software retry; the raw input keeps the format the decoders write.
  if (auto soft = select_encoder(enc)) {
    // The first -pix_fmt in the list describes the raw input, as it stands before the pipe. It is
    // set back because the decoders are reused unchanged, and another format would misread their
    // bytes.
    auto first_fmt = std::find(soft->begin(), soft->end(), "-pix_fmt");
    if (first_fmt != soft->end() && first_fmt + 1 != soft->end()) *(first_fmt + 1) = pipe_fmt;
    // The notice is queued before the retry starts, so it is there whether or not the retry works.
    ctx.pending_lines.emplace_back(kSoftwareRetryNotice);
    run = run_pipe_pair(ctx.encoder_program, decoders, *soft);
    if (!run.ok()) {
      remove_quietly(plan.output_path);
      return err(run.error());
    }
    if (run->exit_code == 0) return {};
  }
  // 11. Still failing.
  remove_quietly(plan.output_path);
  // `run` holds the retry's result if there was one, so the excerpt comes from the last attempt.
  return err("ramp " + kind + " failed: " + tool_error_excerpt(run->stderr_text, 4));
}

}  // namespace vl
