// The desktop form of the global shortcut: a key grab on the X11 root window (keybinder). The key
// name goes to GTK's accelerator parser.
// Our headers come first: X11's headers define macros (Status, …) that clash with our names.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accelerator.h"
#include "platform/desktop_forms.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

namespace vl::platform {
namespace {

using Handler = std::function<void(bool)>;

// Each accelerator is first reduced by parse to one grab string, which names the combination both
// to keybinder and in the map. Registering and unregistering therefore meet at the same entry as
// long as both texts reduce to the same string.
class GtkShortcut final : public Shortcut {
 public:
  bool parse_shortcut(const std::string& accelerator, ShortcutKeys* keys, std::string* error) override {
    std::string grab;
    return parse(accelerator, keys, &grab, error);
  }

  bool register_shortcut(const std::string& accelerator, Handler handler, std::string* error) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
      if (error) *error = "global shortcuts need an X11 display";
      return false;
    }
    ShortcutKeys keys;
    std::string grab;
    if (!parse(accelerator, &keys, &grab, error)) return false;
    // Initialised once, and only after the display check and the parse have passed.
    if (!initialised_) {
      keybinder_init();
      initialised_ = true;
    }
    // keybinder keeps this raw pointer, so the handler lives on the heap: its address stays the
    // same when the vector grows or shifts its elements.
    auto kept = std::make_unique<Handler>(std::move(handler));
    if (!keybinder_bind(grab.c_str(), &GtkShortcut::on_key, kept.get())) {
      if (error) *error = "the key combination is taken by another program";
      return false;
    }
    bound_[grab].push_back(std::move(kept));
    return true;
  }

  bool unregister_shortcut(const std::string& accelerator, std::string* error) override {
    ShortcutKeys keys;
    std::string grab;
    if (!parse(accelerator, &keys, &grab, error)) return false;
    auto it = bound_.find(grab);
    if (it == bound_.end() || it->second.empty()) {
      if (error) *error = "the key combination is not registered";
      return false;
    }
    // keybinder releases a grab with all its handlers: the others are bound again.
    keybinder_unbind_all(grab.c_str());
    // The call names no handler, so the one registered first goes: of A, B and C, A is freed and B
    // and C are bound again. Unbinding comes before this line so that keybinder holds no pointer
    // to the freed handler.
    it->second.erase(it->second.begin());
    for (auto& kept : it->second) (void)keybinder_bind(grab.c_str(), &GtkShortcut::on_key, kept.get());
    if (it->second.empty()) bound_.erase(it);
    return true;
  }

 private:
  static bool parse(const std::string& accelerator, ShortcutKeys* keys, std::string* grab, std::string* error) {
    auto parts = split_accelerator(accelerator);
    if (!parts) {
      if (error) *error = parts.error();
      return false;
    }
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(parts->key.c_str(), &keyval, &mods);
    // The modifiers were split off before, so the rest must be a bare key; text that still yields
    // a modifier is refused like an unknown key.
    if (keyval == 0 || mods != 0) {
      if (error) *error = "unknown key \"" + parts->key + "\"";
      return false;
    }
    // Upper and lower case of a letter give one grab string: "K" and "k" both end as "k".
    keyval = gdk_keyval_to_lower(keyval);
    const char* name = gdk_keyval_name(keyval);
    if (!name) {
      if (error) *error = "unknown key \"" + parts->key + "\"";
      return false;
    }
    keys->modifiers = parts->modifiers;
    keys->key = name;
    *grab = parts->grab_modifiers + name;
    return true;
  }

  // keybinder reports presses only.
  static void on_key(const char*, void* data) {
    // Calling an empty std::function would throw, so an empty handler is passed over.
    auto* handler = static_cast<Handler*>(data);
    if (*handler) (*handler)(true);
  }

  bool initialised_ = false;
  // Owns the handlers by grab string, in order of registration; an entry is removed with its last
  // handler.
  std::map<std::string, std::vector<std::unique_ptr<Handler>>> bound_;
};

}  // namespace

Shortcut& gtk_shortcut() {
  static GtkShortcut shortcut;
  return shortcut;
}

}  // namespace vl::platform
