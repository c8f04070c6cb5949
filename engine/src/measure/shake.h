#pragma once
// Camera shake: phase correlation of small grey frames decoded at 25 frames per second.
//
// A decoder writes raw 384 x h grey frames (one byte per pixel, no padding) to a pipe;
// every frame is high-pass filtered and correlated with the one before it, over the whole
// frame and over a 4 x 3 grid of tiles. Each consecutive pair gives one displacement in
// pixels of a 1920-pixel-wide frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vl {

struct EngineRunContext;

// Width of the grey analysis frames.
inline constexpr uint32_t kShakeFrameWidth = 384;

// Displacement between two consecutive frames, in pixels of a 1920-pixel-wide frame.
// Positive dx: the content moved right; positive dy: it moved down.
struct ShakePair {
  double dx = 0;
  double dy = 0;
  bool operator==(const ShakePair&) const = default;
};

struct ShakeMeasurement {
  std::vector<ShakePair> pairs;      // one per consecutive frame pair, in frame order
  uint64_t identical_frames = 0;     // frames whose bytes equal those of the frame before
  uint64_t frames = 0;               // frames read
};

// Height of the grey frames for a source of width x height: 384*height/width rounded to a
// multiple of 12 (halves away from zero), limited to 12..1296; 216 for unknown sizes.
uint32_t shake_frame_height(double width, double height);

// The decoder's filter chain for grey frames of height h:
// "fps=25,scale=384:{h}:flags=area,format=gray".
std::string shake_filter_chain(uint32_t h);

// Measures frames fed one at a time, in decoding order. All buffers, transform tables and
// windows are made once by the constructor; feeding a frame allocates nothing except the
// growth of the displacement list.
class ShakeMeter {
 public:
  explicit ShakeMeter(uint32_t height);
  ~ShakeMeter();
  ShakeMeter(ShakeMeter&&) noexcept;
  ShakeMeter& operator=(ShakeMeter&&) noexcept;
  ShakeMeter(const ShakeMeter&) = delete;
  ShakeMeter& operator=(const ShakeMeter&) = delete;

  uint32_t height() const;
  // Bytes of one frame: 384 * height.
  size_t frame_bytes() const;
  // Adds one whole frame of frame_bytes() bytes.
  void add_frame(const uint8_t* frame);
  // Everything measured so far.
  const ShakeMeasurement& measurement() const;
  // Hands the measurement over and starts afresh (the next frame only primes the loop).
  ShakeMeasurement take();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs the decoder (standard input from the null device) and measures the raw 384 x h grey
// frames it writes to standard output. A short final frame ends the stream silently.
// `extra_env` goes to the decoder's environment; when it asks for a log report (FFREPORT), the
// lines the decoder prints about that report are left out of its error text.
Result<ShakeMeasurement> measure_shake(const std::string& program,
                                       const std::vector<std::string>& args, uint32_t h,
                                       const std::vector<std::string>& extra_env = {});

// The environment entry that makes the decoder write a verbose log report to `path`.
std::string decoder_report_env(const std::string& path);

// The frames that the rate conversion of the shake chain (the last "fps" filter of the graph)
// duplicated, read from the decoder's verbose log report. Trusted only when that filter's
// output count equals `frames_read`; none when the report does not say.
std::optional<uint64_t> rate_filter_duplicates(std::string_view report, uint64_t frames_read);

// One stretch of a clip to measure.
struct ShakeRequest {
  double start = 0;                             // seconds
  EngineRunContext* context = nullptr;          // vl-analysis path, decoder version memo
  std::string clip;
  double duration = 0;                          // seconds
  uint32_t height = 216;                        // grey frame height h
};

// Decoder arguments for a stretch (the clip's input arguments come from `input_args`):
// "-hide_banner" ["-hwaccel" "videotoolbox"] "-ss" start "<input args>" "-t" duration
// "-vf" chain "-an" "-f" "rawvideo" "pipe:1".
std::vector<std::string> shake_decoder_args(double start, double duration, uint32_t h,
                                            bool hardware_decoding,
                                            const std::vector<std::string>& input_args);

// Measures a stretch of a clip with the run context's vl-analysis.
Result<ShakeMeasurement> shake_args(const ShakeRequest& request, bool hardware_decoding);

// Per-pair shake magnitude: RMS of the frame-to-frame change of the lightly smoothed
// displacement over one second (25 pairs).
std::vector<double> shake_series(const std::vector<ShakePair>& pairs);

// (sum of v[j] for |i - j| <= radius inside the list) / divisor, for every i.
std::vector<double> moving_mean(const std::vector<double>& values, size_t radius,
                                double divisor);

// Median after a stable ascending sort in place (plain less-than; NaN compares equal).
// An even count gives the mean of the two middle values. The list must not be empty.
double median_of(double* values, size_t count);

// ".shk" cache content: "VLSHK1\n\0", then dx and dy of every pair as little-endian 32-bit
// floats.
inline constexpr std::string_view kShakeCacheMagic{"VLSHK1\n\0", 8};
std::string encode_shake_cache(const std::vector<ShakePair>& pairs);
// The pairs of a ".shk" file, or nothing when the bytes are not a valid file: no pair after
// the signature (an empty list is never written), a length not a multiple of 8, another
// signature, or a value that is not finite.
std::optional<std::vector<ShakePair>> decode_shake_cache(std::string_view bytes);

}  // namespace vl
