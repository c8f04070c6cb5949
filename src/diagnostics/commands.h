#pragma once
// The page's diagnostics commands: status, saving and sending a sealed problem report, recording
// a page action, and the support address.
#include "core/command.h"

namespace vl {

Outcome ladybug_status(App& app, const CallArgs& args);
Outcome save_problem_report(App& app, const CallArgs& args);
Outcome send_problem_report(App& app, const CallArgs& args);
Outcome record_ladybug_action(App& app, const CallArgs& args);
Outcome support_contact(App& app, const CallArgs& args);

}  // namespace vl
