#pragma once
// Preview generation: a small H.264 MP4 of a source clip, rendered trim or baked ramp, made by
// vl-render into the job's preview cache, or found there. One generation at a time in the whole
// application (preview_lock, granted in arrival order).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/media_tool.h"
#include "previews/cache.h"

namespace vl {

struct App;
struct RuntimeState;

struct PreviewOrder {
  std::string kind;     // "result", "ramp" or "source", compared exactly
  std::string source;   // the file to preview, as the caller gives it
  std::string quality;  // "proxy", "half" or "full", compared exactly
  std::optional<PreviewWindow> window;
  bool reversed = false;
};

// A quality's video filter and bitrate.
struct PreviewQuality {
  const char* name;
  const char* filter;
  const char* bitrate;
};
// None for a name that is not exactly "proxy", "half" or "full".
const PreviewQuality* preview_quality(const std::string& name);

// Decoded frames that one reversed run may hold: 256 MiB.
inline constexpr uint64_t kReverseFrameBudgetBytes = 268435456;

// Finds or makes the preview and answers its path, or one sentence. Sends proxy-progress before
// an encode and proxy-ready or proxy-error after it; a cache hit sends nothing.
Result<std::string> generate_preview(App& app, RuntimeState& state, const PreviewOrder& order);

// Replaces the generator for the whole process (the test driver's batch runs answer from a
// recording stand-in); an empty function restores the real one.
using PreviewGenerator = std::function<Result<std::string>(App&, RuntimeState&, const PreviewOrder&)>;
void install_preview_generator(PreviewGenerator generator);

// One encode run's arguments (after the program), exactly as the product's encoder takes them.
std::vector<std::string> preview_encode_args(const std::optional<PreviewWindow>& window, const std::string& source,
                                             const std::string& filter, const std::string& partial,
                                             const std::string& bitrate, bool reversed, bool audio);

// The same arguments made acceptable to the installed vl-render: "-autorotate 1" for a program
// of major version 6 or older, and the software encoder when it has no h264_videotoolbox. Each
// program is asked once per process.
std::vector<std::string> adapt_render_args(const std::string& render, std::vector<std::string> args);

// The run's deadline: 600 s plus four times the window's span; 4 hours for a whole file.
std::chrono::seconds preview_run_allowance(const std::optional<PreviewWindow>& window);

// One encode as the product runs it: a failed run that asked for audio is run once more
// without audio into the same partial file.
MediaToolResult run_preview_encode(const std::string& render, const std::optional<PreviewWindow>& window,
                                   const std::string& source, const std::string& filter, const std::string& partial,
                                   const std::string& bitrate, bool reversed, bool audio);

// A reversed window cut into runs that each hold at most `frames_per_run` decoded frames.
struct ReverseChunk {
  double start_s = 0;  // half a frame before the chunk's first frame (never below 0)
  double span_s = 0;   // the chunk's frames less a quarter frame
  uint64_t frames = 0;
};
// The reversed window encoded chunk by chunk into "{stem}.chunk-{k}.partial.mp4", then joined
// last chunk first (concat demuxer, stream copy) into `partial`; chunks and their list are
// deleted whatever happens. The outcome of the first failed run, or of the join.
MediaToolResult run_reversed_in_chunks(const std::string& render, const std::vector<ReverseChunk>& chunks,
                                       const std::optional<PreviewWindow>& window, const std::string& source,
                                       const std::string& filter, const std::string& proxies, const std::string& stem,
                                       const std::string& partial, const std::string& bitrate);

// Frames a run may hold for a picture of the quality's output size.
uint64_t reverse_frames_per_run(uint32_t width, uint32_t height, const std::string& quality);
// The chunks of the window in source order; empty when the window's frames fit one run.
std::vector<ReverseChunk> reverse_chunks(const PreviewWindow& window, double fps, uint64_t frames_per_run);

}  // namespace vl
