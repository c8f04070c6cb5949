#pragma once
// One engine child: the application's own executable with "--engine-child", started in a
// process group of its own at lowered priority, registered so that pause, stop and skip can
// reach it, relayed, waited for, logged.
#include <memory>
#include <string>

#include "core/clip_job.h"
#include "batch/relay.h"
#include "core/batch_settings.h"
#include "mediatools/sidecar.h"

namespace vl {

struct App;
struct RuntimeState;

struct EngineRunRequest {
  BatchSettings settings;  // the job's effective settings
  ClipJob job;
  App* app = nullptr;
  std::string run_root;  // --out
  ToolPaths tools;
  std::shared_ptr<RuntimeState> state;
  bool renders = false;
  // Filled by the standard-output reader; the clip job prepares previews from it.
  std::shared_ptr<PreviewRequestList> preview_requests = std::make_shared<PreviewRequestList>();
};

struct ClipOutcome {
  ClipJob job;
  double elapsed = 0;  // seconds on the monotonic clock
  bool success = false;
  bool skipped = false;
};

// Blocks until the child has ended and been reaped and both readers have ended, or until its
// start has failed. Never fails as a call.
ClipOutcome run_engine_child(EngineRunRequest request);

// data/engine-logs/{stem}{.label}{.ramps}.stderr.log below the run root.
std::string engine_log_path(const std::string& run_root, const ClipJob& job);

}  // namespace vl
