#pragma once
// One clip task: the work around one engine run (run root, panel status, the skip test, the
// engine on a blocking thread, the prepared previews).
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/batch_types.h"
#include "batch/engine_child.h"

namespace vl {

struct App;
struct RuntimeState;

// What the runner captures for a clip task.
struct ClipTaskInput {
  BatchSettings settings;  // effective settings
  ClipJob job;
  RunningKey key;
  App* app = nullptr;
  ToolPaths tools;
  std::string clip_folder;
  std::shared_ptr<RuntimeState> state;
  // Called once the clip's engine has ended, before its previews are prepared: the runner lets
  // the next engine start while this task finishes. Empty: nobody waits for that moment.
  std::function<void()> engine_ended;
};

// Never fails: every problem is an outcome with `success` false. `engine_ended`, when given, is
// called once the engine run is over (only when one ran), before the previews.
ClipOutcome run_clip_job(const BatchSettings& settings, const ClipJob& job, App& app, const ToolPaths& tools,
                         const std::string& clip_folder, std::shared_ptr<RuntimeState> state,
                         const std::function<void()>& engine_ended = nullptr);

}  // namespace vl
