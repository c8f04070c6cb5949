#pragma once
// The main mode: start-up, the run loop and the two handlers setup installs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "base/result.h"

namespace vl {

struct App;

// Fixes the process start instant (first call wins).
void mark_process_start();
// Whole milliseconds since the process start instant; 0 while it is not set.
int64_t process_elapsed_ms();

// The desktop application on the given platform. `args` are the process arguments after the
// program name. `started`, when given, runs on the main thread after setup and before the
// loop (the test driver attaches its command reader there). Does not return: after the loop
// stops, standard output and error are flushed and the process ends with the loop's status.
[[noreturn]] void run_app(platform::Platform& platform, std::vector<std::string> args,
                          const std::function<void(App&)>& started = {});

// The ordered start-up of the main mode (main thread). Fails only when the Panel Ramps folders
// cannot be prepared; start-up then stops with "Velloran failed to start: {}".
Status setup_app(App& app);

// Menu handler of the menu-bar item: only "tray-open" shows the window.
void open_from_tray(App& app, const std::string& item_id);
// Global shortcut handler: a press queues one "fit-clips" panel command; a release does nothing.
void queue_fit_clips_command(App& app, bool pressed);

}  // namespace vl
