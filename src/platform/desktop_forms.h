#pragma once
// The desktop forms of the platform interfaces (GTK, WebKitGTK, D-Bus, X11), one object each per
// process. They live in the desktop layer (libvelloran-desktop.so in the bundle's Frameworks
// folder), which only the main mode loads: worker modes start without the toolkit libraries.
// This header stays free of toolkit types.
#include "platform/platform.h"

namespace vl::platform {

Desktop& gtk_desktop();
Tray& gtk_tray();
Shortcut& gtk_shortcut();
Notifier& gtk_notifier();
Revealer& gtk_revealer();
// logind's sleep inhibitor over the system bus.
KeepAwake& logind_keep_awake();

struct DesktopForms {
  Desktop* desktop = nullptr;
  Tray* tray = nullptr;
  Shortcut* shortcut = nullptr;
  Notifier* notifier = nullptr;
  Revealer* revealer = nullptr;
  KeepAwake* keep_awake = nullptr;
};

// The platform of the desktop app: the given desktop forms with the system services that need
// no display.
Platform platform_with_forms(const DesktopForms& forms);

// The desktop layer's file name and the symbol the loader looks up in it.
inline constexpr const char* kDesktopLayerFile = "libvelloran-desktop.so";
inline constexpr const char* kDesktopFormsSymbol = "vl_desktop_forms";

}  // namespace vl::platform

// Defined by the desktop layer.
extern "C" const vl::platform::DesktopForms* vl_desktop_forms();
