#pragma once
// The desktop forms of the platform interfaces (GTK, WebKitGTK, D-Bus, X11), one object each per
// process. Only the *_gtk.cpp files define them; this header stays free of toolkit types.
#include "platform/platform.h"

namespace vl::platform {

Desktop& gtk_desktop();
Tray& gtk_tray();
Shortcut& gtk_shortcut();
Notifier& gtk_notifier();
Revealer& gtk_revealer();

}  // namespace vl::platform
