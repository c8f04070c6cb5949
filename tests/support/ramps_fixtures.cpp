/*
 * Generates the ramp tests' clips and prepares an engine context and an encode source with the
 * staged programs.
 */
#include "support/ramps_fixtures.h"

#include <cstdlib>

#include "support/fixtures.h"

namespace vltest {

std::string ramp_clip() {
  // "-g 12" allows at most 12 frames between key frames, 0.48 s at 25 fps.
  return make_clip("ramp-25-6s.mov", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=6", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-g", "12", "-pix_fmt",
                                      "yuv420p"});
}

std::string ramp_clip_422() {
  return make_clip("ramp-422-4s.mov",
                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-c:v", "prores_ks",
                    "-profile:v", "2", "-pix_fmt", "yuv422p10le", "-color_primaries", "bt709",
                    "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"});
}

vl::EngineRunContext ramp_context(const std::string& rate_text) {
  vl::EngineRunContext ctx;
  ctx.analysis_program = stage_dir() + "/vl-analysis";
  ctx.probe_program = stage_dir() + "/vl-probe";
  ctx.encoder_program = stage_dir() + "/vl-render";
  // The text must equal a standard rate's text exactly. Otherwise the context keeps its initial
  // rate and no error is raised.
  for (const auto& r : vl::standard_frame_rates())
    if (r.text == rate_text) ctx.set_rate(r);
  return ctx;
}

vl::EncodeSource ramp_source(const std::string& clip) {
  auto probe = vl::probe_media_with(stage_dir() + "/vl-probe", clip);
  // A failed probe yields a default-constructed source rather than a test failure, so the caller
  // sees it only through the fields.
  if (!probe.ok()) return {};
  return vl::source_for_encode(false, false, probe.value());
}

}  // namespace vltest
