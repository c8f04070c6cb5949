// The desktop layer's entry: the GTK forms, looked up by the main mode after it loads the layer.
#include "platform/desktop_forms.h"

extern "C" __attribute__((visibility("default"))) const vl::platform::DesktopForms* vl_desktop_forms() {
  using namespace vl::platform;
  static const DesktopForms forms{&gtk_desktop(), &gtk_tray(), &gtk_shortcut(), &gtk_notifier(),
                                  &gtk_revealer(), &logind_keep_awake()};
  return &forms;
}
