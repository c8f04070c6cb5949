// The desktop form of the global shortcut: a key grab on the X11 root window (keybinder).
// Our headers come first: X11's headers define macros (Status, …) that clash with our names.
#include <functional>
#include <string>
#include <vector>

#include "platform/accelerator.h"
#include "platform/desktop_forms.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>

namespace vl::platform {
namespace {

class GtkShortcut final : public Shortcut {
 public:
  bool register_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler,
                         std::string* error) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
      if (error) *error = "global shortcuts need an X11 display";
      return false;
    }
    auto grab = x11_accelerator(accelerator);
    if (!grab) {
      if (error) *error = grab.error();
      return false;
    }
    if (!initialised_) {
      keybinder_init();
      initialised_ = true;
    }
    // Handlers live as long as the process: the grab is never released.
    auto* kept = new std::function<void(bool)>(std::move(handler));
    if (!keybinder_bind(grab->c_str(), &GtkShortcut::on_key, kept)) {
      delete kept;
      if (error) *error = "the key combination is taken by another program";
      return false;
    }
    return true;
  }

 private:
  // keybinder reports presses only.
  static void on_key(const char*, void* data) {
    auto* handler = static_cast<std::function<void(bool)>*>(data);
    if (*handler) (*handler)(true);
  }

  bool initialised_ = false;
};

}  // namespace

Shortcut& gtk_shortcut() {
  static GtkShortcut shortcut;
  return shortcut;
}

}  // namespace vl::platform
