// The platform of the desktop app: the GTK forms with the system services that need no display.
#include "platform/desktop_forms.h"
#include "platform/platform.h"

namespace vl::platform {

Platform& desktop_platform() {
  static Platform platform = [] {
    Platform p;
    p.desktop = &gtk_desktop();
    p.tray = &gtk_tray();
    p.shortcut = &gtk_shortcut();
    p.notifier = &gtk_notifier();
    p.revealer = &gtk_revealer();
    p.processes = &system_processes();
    p.self_exe = &system_self_exe();
    p.clock = &system_clock();
    p.entropy = &system_entropy();
    return p;
  }();
  return platform;
}

}  // namespace vl::platform
