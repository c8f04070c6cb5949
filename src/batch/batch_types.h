#pragma once
// Parts of the runtime state that the batch runner owns. The batch issues fill these in.
#include <string>
#include <vector>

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
// The four program paths of a running batch.
struct BatchTools {
  std::string self_exe, analysis, render, probe;
};

}  // namespace vl
