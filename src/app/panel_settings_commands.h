#pragma once
// The settings dialog's commands for the Premiere panel service: its status, and switching it on
// or off with the Panel Ramps output folder.
#include "core/command.h"

namespace vl {

Outcome panel_service_status(App& app, const CallArgs& args);
Outcome configure_panel_service(App& app, const CallArgs& args);

}  // namespace vl
