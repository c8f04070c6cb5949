#pragma once
// The page's preview commands: get_proxy, get_thumbnail, prefetch_proxies, authorize_playback
// and set_preview_playing.
#include "core/command.h"

namespace vl {

Outcome get_proxy(App& app, const CallArgs& args);
Outcome get_thumbnail_command(App& app, const CallArgs& args);
Outcome prefetch_proxies_command(App& app, const CallArgs& args);
Outcome authorize_playback(App& app, const CallArgs& args);
Outcome set_preview_playing(App& app, const CallArgs& args);

}  // namespace vl
