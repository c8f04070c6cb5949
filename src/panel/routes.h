/*
 * Declares handlers that turn a parsed record, a job id or a raw body into a PanelReply; the two
 * that take a string_view parse the body themselves, so their callers pass it unread.
 */
#pragma once
// The handlers the router answers with.
#include <string>
#include <string_view>

#include "panel/listener.h"
#include "panel/records.h"

namespace vl {

struct App;

PanelReply panel_ping_reply();
PanelReply panel_hotkeys_reply(App& app, const HotkeyRegistrationRequest& request);
PanelReply panel_ramp_job_reply(App& app, RampJobRequest request);
PanelReply panel_ramp_job_status_reply(App& app, const std::string& id);
PanelReply panel_diagnostic_context_reply(App& app, std::string_view body);
PanelReply panel_project_cache_reply(App& app, std::string_view body, bool clear);
PanelReply panel_recent_manifests_reply(App& app);

}  // namespace vl
