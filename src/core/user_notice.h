#pragma once
// The main window's is-focused query and user notifications, for threads of the core.
#include <string>

#include "base/result.h"

namespace vl {

struct App;

// Whether the window labelled "main" exists and has the focus. Asked on the main thread; an
// error when the main loop does not answer within a second.
Result<bool> main_window_focused(App& app);

// Shows a user notification (title and body). Failures are not reported.
void send_notification(App& app, const std::string& title, const std::string& body);

}  // namespace vl
