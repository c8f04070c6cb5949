#pragma once
// The window, headless mode and quitting after exports.
#include <atomic>

#include "core/exports_monitor.h"

namespace vl {

struct App;

// Process-wide flags (sequentially consistent).
extern std::atomic<bool> main_window_shown;  // set by the tray and reopen paths before showing
extern std::atomic<bool> headless_mode;      // set by enter_headless, never cleared
extern std::atomic<bool> quit_requested;     // set by the first exit request held back

void show_main_window(App& app);
void enter_headless(App& app);
// The main window asks to close: true lets it close (Premiere Pro not running).
bool handle_close_request(App& app);
// The reopen run event.
void handle_reopen(App& app);
// The exit-requested run event: true lets the process exit now, false holds it back (and
// starts the exit-wait thread).
bool handle_exit_request(App& app);
// Posts an exit request to the main loop (it goes through handle_exit_request there). False
// when there is no main loop to post to.
bool request_exit(App& app);

}  // namespace vl
