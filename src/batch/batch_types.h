#pragma once
// Parts of the runtime state that the batch runner owns. The batch issues fill these in.
#include <string>
#include <vector>

#include "mediatools/sidecar.h"

namespace vl {

struct EngineGovernorState {};
struct ClipJob {
  std::string file;
};
struct EngineChild {
  int pid = 0;
};
struct BatchJobEntry {};
struct FileQueueState {
  std::string state;
};
struct FileProgress {};
struct EngineHistoryEntry {};
struct EnginesLogState {};
// The four program paths of a running batch: the located tools, kept for its whole run.
using BatchTools = ToolPaths;

}  // namespace vl
