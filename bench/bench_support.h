#pragma once
// Set-up shared by the benchmarks: the staged FFmpeg copies and generated source clips.
#include <unistd.h>

#include <string>

#include "media/tools.h"

namespace vlbench {

// The staged FFmpeg copies beside the build tree's bundle (the benchmarks sit in the build tree).
inline std::string stage_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
  return exe.substr(0, exe.rfind('/')) + "/stage/Velloran.app/Contents/MacOS";
}

// Encodes a lavfi test source (e.g. "testsrc2=s=1920x1080:r=25:d=12") as H.264 4:2:0, a key
// frame every 25 frames, into `path`; false when FFmpeg failed.
inline bool make_test_clip(const std::string& ffmpeg, const std::string& source,
                           const std::string& path) {
  auto made = vl::run_tool(ffmpeg, {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    source, "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                    "-pix_fmt", "yuv420p", path});
  return made.ok() && made->success();
}

}  // namespace vlbench
