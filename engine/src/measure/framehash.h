#pragma once
// Duplicate check: a difference hash of single decoded frames and a distance between two
// frame windows of one clip, from three sampled frames of each.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

struct EngineRunContext;

// 64 flags (0 or 1), row after row: 1 where a grey value is below its right-hand neighbour.
using FrameHash = std::vector<uint8_t>;

// The seek time as sent to the decoder: clamped below at 0, three decimals ("NaN" for NaN).
std::string dhash_time_text(double seconds);
// The decoder's argument list for one hash frame.
std::vector<std::string> dhash_args(const std::string& time_text, const std::vector<std::string>& input_args);
// The hash of 8 rows of 9 grey bytes; absent when fewer than 72 bytes are given.
std::optional<FrameHash> dhash_from_gray(std::string_view bytes);
// The 20 %, 50 % and 80 % sample times of the window [first, end) in seconds.
std::array<double, 3> dhash_sample_times(int64_t first, int64_t end, double fps);
// Differing flags averaged over the three sample points; infinity when any hash is absent.
double dhash_distance(const std::array<std::optional<FrameHash>, 3>& a,
                      const std::array<std::optional<FrameHash>, 3>& b);

// Decodes one frame of the clip at the time (seconds) with the analysis decoder and hashes it.
std::optional<FrameHash> frame_dhash(EngineRunContext& ctx, const std::string& clip, double seconds);
// Distance between windows A and B of the clip (frame indices at ctx.fps); six decoder runs.
double duplicate_distance(EngineRunContext& ctx, const std::string& clip, int64_t a_first, int64_t a_end,
                          int64_t b_first, int64_t b_end);

}  // namespace vl
