#pragma once
// The page's two commands around the exports hand-over: wait until the exports thread has
// nothing left to write, and hand the last request over once more.
#include "core/command.h"

namespace vl {

struct App;

// Asynchronous: true when the exports became idle, false when 600 seconds passed first.
Outcome flush_exports(App& app, const CallArgs& args);
// Synchronous: true when the last finished request was handed over again, false when there is
// none.
Outcome retry_exports(App& app, const CallArgs& args);

}  // namespace vl
