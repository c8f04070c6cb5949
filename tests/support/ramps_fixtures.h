#pragma once
// Test support for the ramp tests: clips long enough for ramps, a run context on the staged
// tools, and frame counting.
#include <string>

#include "setup/context.h"
#include "media/media.h"

namespace vltest {

// 320x180 testsrc2, 25 fps, H.264 4:2:0, 6 s, no colour tags.
std::string ramp_clip();
// The same picture as ProRes 422 10-bit (yuv422p10le), 25 fps, 4 s, bt709/tv tags.
std::string ramp_clip_422();

// A context on the staged tools at the given conform rate ("25", "29.97", …).
vl::EngineRunContext ramp_context(const std::string& rate_text = "25");

// The encode description of a clip as the probe gives it.
vl::EncodeSource ramp_source(const std::string& clip);

}  // namespace vltest
