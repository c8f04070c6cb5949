#include "setup/context.h"

#include <unistd.h>

namespace vl {

EngineRunContext make_engine_context(const std::string& analysis_program,
                                     const std::string& probe_program,
                                     const std::string& encoder_program, const FrameRate& work_rate,
                                     const EngineOptions& options) {
  EngineRunContext ctx;
  ctx.analysis_program = analysis_program;
  ctx.probe_program = probe_program;
  ctx.encoder_program = encoder_program;
  ctx.set_rate(work_rate);
  ctx.analysis.dirWeight = options.dirWeight;
  ctx.analysis.rmsWindowFactor = options.rmsWindowFactor;
  ctx.analysis.flashFilter = options.flashFilter;
  ctx.analysis.endBlank = options.endBlank;
  ctx.pid = static_cast<int>(::getpid());
  return ctx;
}

RampSettings make_ramp_settings(const EngineOptions& options) {
  RampSettings s;
  s.targetSeconds = options.rampTargetSeconds;
  s.fixedRatio = options.rampFixedRatio;
  s.bar = options.bar;
  s.pace = options.speed;
  s.paceWhipSeconds = options.speedFactor;
  s.playStride = options.playStride;
  s.easingPower = options.rampEasingPower;
  s.weakWhipThreshold = options.rampWeakWhipThreshold;
  s.reverse = options.reverse;
  return s;
}

}  // namespace vl
