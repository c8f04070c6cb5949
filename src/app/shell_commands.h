#pragma once
// The shell's own small commands: the page overrides file, the page's timing lines, showing
// job files in the file manager and the native dialogs.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "base/result.h"
#include "platform/platform.h"  // ReplyFn
#include "timeline/refresh_timing.h"  // the timing lines of the page and of job refreshes

namespace vl {

// Command bodies.
Outcome ui_overrides(App& app, const CallArgs& args);
Outcome log_ui_timing(App& app, const CallArgs& args);
Outcome record_startup_timing(App& app, const CallArgs& args);
Outcome reveal_path(App& app, const CallArgs& args);
Outcome reveal_source(App& app, const CallArgs& args);

// The native dialogs, started on the main loop; the platform answers when the user is done:
// the chosen path (a list with "multiple"), null when cancelled, or "Ok" / "Cancel".
void open_dialog(App& app, const CallArgs& args, platform::ReplyFn reply);
void save_dialog(App& app, const CallArgs& args, platform::ReplyFn reply);
void message_dialog(App& app, const CallArgs& args, platform::ReplyFn reply);

// The words "notes" and "classic" of the override text, in order, duplicates kept; the text is
// split at Unicode white space. Empty for text that is not valid UTF-8.
std::vector<std::string> override_words(std::string_view text);

// The page's timing text without control characters (U+0000-U+001F, U+007F-U+009F), cut after
// the 600th kept character. The text must be valid UTF-8.
std::string sanitize_timing_text(std::string_view text);

// "startup-timing: shell={} settings={} reopen={} first-rows={} ms\n"
std::string startup_timing_line(uint64_t shell, uint64_t settings, uint64_t reopen, uint64_t first_rows);

// Whether a reveal selects the item: the path exists, or its last component has an extension
// (a full stop after its first character; ".." has none).
bool reveal_selects(const std::string& path);

}  // namespace vl
