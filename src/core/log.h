#pragma once
// Ladybug: the diagnostics switch, the event log, the install id, the recent-action ring and the
// names of the code vocabularies. Nothing here fails or blocks the caller's own work.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/diagnostics_context.h"

namespace vl {

struct App;
struct RuntimeState;
namespace platform {
class Entropy;
}

// The switch: off when VL_LADYBUG is exactly "0", "OFF" or "off" (read at every call).
bool ladybug_enabled();

// The rule of install ids and intake key ids: 8 to 64 characters, each an ASCII letter, digit or "-".
bool valid_diagnostics_id(std::string_view id);

// <app support>/diagnostics (not created); "Diagnostics folder unavailable: {}" otherwise.
Result<std::string> diagnostics_dir();

// 16 random bytes as 32 lowercase hex digits, or the reason none could be had.
Result<std::string> make_random_hex_id(platform::Entropy& entropy);

// The install id in `folder`/ladybug-install-id, created exclusively (0600) when missing or
// unreadable; a stored id that is not valid is never overwritten.
Result<std::string> ensure_install_id(const std::string& folder, platform::Entropy& entropy);

// Appends ["<run id>","<code>"] to `folder`/ladybug-events.log, trimming the log to its last
// 16 MiB of whole lines once it reaches 20 MiB. Every failure is swallowed. The caller holds the
// diagnostics lock.
void append_ladybug_event(const std::string& folder, const std::string& run_id, LogEventCode code);

// Resolves the folder, takes the diagnostics lock and appends the code under the run id.
void log_diagnostic_event(App& app, RuntimeState& state, LogEventCode code);

// When the switch is on: appends the action to the ring of the newest 64.
void push_recent_action(RuntimeState& state, RecentAction action);

// Reads the event log text: the next well-formed line's code from `*offset` on (the offset moves
// past it), or none at the end. Lines that are not a two-string array naming a code are skipped.
std::optional<LogEventCode> next_logged_event_code(std::string_view text, size_t* offset);

// Names, and the exact, case-sensitive parsers of those read back.
std::string_view log_event_code_name(LogEventCode code);
std::optional<LogEventCode> log_event_code_from_name(std::string_view name);
std::string_view recent_action_name(RecentAction action);
std::optional<RecentAction> recent_action_from_name(std::string_view name);
std::string_view panel_reason_code_name(PanelReasonCode code);
std::optional<PanelReasonCode> panel_reason_code_from_name(std::string_view name);
std::string_view processing_stage_name(ProcessingStage stage);

}  // namespace vl
