#pragma once
// Test support for the render tests: small generated clips and logging tool scripts.
#include <string>
#include <vector>

#include "setup/context.h"

namespace vltest {

// A run context on the staged FFmpeg programs at the named standard rate ("25", "29.97", …).
// Empty program texts keep the staged ones.
vl::EngineRunContext render_context(const std::string& rate_text,
                                    const std::string& encoder = "",
                                    const std::string& analysis = "");

// Stream types ("video", "audio") of a file, in order.
std::vector<std::string> stream_types(const std::string& path);
// One stream entry of the first video stream (e.g. "pix_fmt", "color_range", "nb_frames").
std::string video_entry(const std::string& path, const std::string& entry);
// The number of decoded video frames.
int count_frames(const std::string& path);


enum class ClipKind {
  Fps25,        // H.264 8-bit 4:2:0, 25 fps, 2 s, no audio, no colour tags
  Fps25Audio,   // as Fps25 with a sine audio track
  Fps50,        // H.264 8-bit 4:2:0, 50 fps, 2 s, bt709/tv tags, no audio
  Fps2997,      // H.264 8-bit 4:2:0, 30000/1001 fps, 2 s, with audio, no colour tags
  ProRes10,     // ProRes 422 10-bit 4:2:2, 50 fps, 2 s, bt709/tv tags, with audio
  H264Pc422,    // H.264 10-bit 4:2:2, 25 fps, 2 s, full range ("pc"), no audio
  ShakyHead,    // H.264 25 fps, 4 s: hard shake for the first second, then still
  HevcHdr,      // x265 10-bit with HDR10 metadata (side data on keyframes), 25 fps, 3 s
};

// Generates (once per build tree) and returns the clip's path.
std::string tiny_clip(ClipKind kind);

// The container duration that vl-probe reports (NaN when there is none).
double probed_duration(const std::string& path);
// Presentation times of the key frames of the first video stream.
std::vector<double> keyframe_times(const std::string& path);

// A shell script standing in for an FFmpeg program: it appends its arguments (one per line,
// each call ended by "@@END@@") to a log, then runs `body` with the same arguments.
struct ToolScript {
  ToolScript(const std::string& label, const std::string& body);
  std::vector<std::vector<std::string>> calls() const;
  std::string path;
  std::string log;
};

// The calls a logging script wrote to `log`, in order (each a list of arguments).
std::vector<std::vector<std::string>> read_tool_calls(const std::string& log);

// A script that logs its calls, then execs the real staged FFmpeg.
ToolScript logging_ffmpeg(const std::string& label);

}  // namespace vltest
