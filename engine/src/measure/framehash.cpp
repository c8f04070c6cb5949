// Difference hashes of single decoded frames and the distance between two windows.
#include "measure/framehash.h"

#include <limits>

#include "setup/context.h"
#include "media/ffmpeg.h"
#include "base/jsarr.h"
#include "base/jsnum.h"

namespace vl {

std::string dhash_time_text(double seconds) { return format_js_fixed(js_max(seconds, 0), 3); }

std::vector<std::string> dhash_args(const std::string& time_text, const std::vector<std::string>& input_args) {
  // Placed before the input arguments, -ss seeks in the input instead of decoding and dropping
  // everything up to that time.
  std::vector<std::string> args{"-v", "error", "-ss", time_text};
  args.insert(args.end(), input_args.begin(), input_args.end());
  // Nine columns give eight neighbour pairs per row, so 8 rows yield 64 flags. Raw grey is one
  // byte per pixel, hence 72 bytes on standard output.
  for (const char* a : {"-map", "0:v:0", "-frames:v", "1", "-vf", "scale=9:8:flags=area,format=gray", "-pix_fmt",
                        "gray", "-f", "rawvideo", "-"})
    args.emplace_back(a);
  return args;
}

std::optional<FrameHash> dhash_from_gray(std::string_view bytes) {
  if (bytes.size() < 72) return std::nullopt;
  FrameHash hash;
  hash.reserve(64);
  for (size_t r = 0; r < 8; ++r) {
    for (size_t c = 0; c < 8; ++c) {
      // Plain char may be signed, and a grey value of 200 would then compare as negative. The last
      // pair (r = 7, c = 7) reads bytes 70 and 71.
      auto left = static_cast<unsigned char>(bytes[r * 9 + c]);
      auto right = static_cast<unsigned char>(bytes[r * 9 + c + 1]);
      hash.push_back(left < right ? 1 : 0);
    }
  }
  return hash;
}

std::array<double, 3> dhash_sample_times(int64_t first, int64_t end, double fps) {
  // For frames 100 to 200 at 25 fps the times are 120/25 = 4.8, 150/25 = 6 and 180/25 = 7.2
  // seconds.
  const double s = static_cast<double>(first), e = static_cast<double>(end);
  return {(s + 0.2 * (e - s)) / fps, (s + 0.5 * (e - s)) / fps, (s + 0.8 * (e - s)) / fps};
}

double dhash_distance(const std::array<std::optional<FrameHash>, 3>& a,
                      const std::array<std::optional<FrameHash>, 3>& b) {
  const double inf = std::numeric_limits<double>::infinity();
  // A missing hash makes the windows incomparable; infinity keeps them from passing as similar.
  for (size_t i = 0; i < 3; ++i)
    if (!a[i] || !b[i]) return inf;
  double sum = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (a[i]->size() != b[i]->size()) return inf;
    // With 3, 6 and 12 differing flags the result is 21 / 3 = 7; for 64-flag hashes it lies
    // between 0 and 64.
    double differing = 0;
    for (size_t k = 0; k < a[i]->size(); ++k)
      if ((*a[i])[k] != (*b[i])[k]) differing += 1;
    sum += differing;
  }
  return sum / 3;
}

std::optional<FrameHash> frame_dhash(EngineRunContext& ctx, const std::string& clip, double seconds) {
  const std::string& decoder = ctx.analysis_program;
  auto input = run_ffmpeg(ctx, clip, decoder);
  // Failure to prepare the input, to run the decoder or to get a full frame all end as an absent
  // hash, which dhash_distance turns into infinity.
  if (!input.ok()) return std::nullopt;
  auto run = run_tool(decoder, dhash_args(dhash_time_text(seconds), *input));
  if (!run.ok() || !run->success()) return std::nullopt;
  return dhash_from_gray(run->stdout_bytes);
}

double duplicate_distance(EngineRunContext& ctx, const std::string& clip, int64_t a_first, int64_t a_end,
                          int64_t b_first, int64_t b_end) {
  std::array<std::optional<FrameHash>, 3> a, b;
  const auto times_a = dhash_sample_times(a_first, a_end, ctx.fps);
  const auto times_b = dhash_sample_times(b_first, b_end, ctx.fps);
  for (size_t i = 0; i < 3; ++i) a[i] = frame_dhash(ctx, clip, times_a[i]);
  for (size_t i = 0; i < 3; ++i) b[i] = frame_dhash(ctx, clip, times_b[i]);
  return dhash_distance(a, b);
}

}  // namespace vl
