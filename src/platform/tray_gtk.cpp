// The desktop form of the menu-bar item: an Ayatana application indicator with a one-item menu.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>

#include "platform/desktop_forms.h"

namespace vl::platform {
namespace {

// Holds at most one indicator. The menu's signal carries only a pointer to this object, so the
// item's id and the callback are kept here for on_activate.
class GtkTray final : public Tray {
 public:
  bool create(const std::string& id, const std::string& tooltip, const std::string& item_id,
              const std::string& item_label, std::function<void(const std::string&)> on_menu,
              std::string* error) override {
    // The indicator talks to the host over the session bus; without one there is no item.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (!bus) {
      if (error) *error = bus_error ? bus_error->message : "the session bus cannot be reached";
      if (bus_error) g_error_free(bus_error);
      return false;
    }
    // The connection served only as proof that the bus can be reached; the reference obtained
    // above is given back at once.
    g_object_unref(bus);
    // Checked before the fields below are overwritten, so a refused second call leaves the first
    // item's id and callback working.
    if (indicator_) {
      if (error) *error = "the menu-bar item exists already";
      return false;
    }
    item_id_ = item_id;
    on_menu_ = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label(item_label.c_str());
    // GTK stores the bare pointer, so this object must outlive the menu item; the static instance
    // in gtk_tray does.
    g_signal_connect(item, "activate", G_CALLBACK(&GtkTray::on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    indicator_ = app_indicator_new(id.c_str(), "camera-video", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A new indicator starts passive, which hides it, until its status is set to active.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (self->on_menu_) self->on_menu_(self->item_id_);
  }

  AppIndicator* indicator_ = nullptr;
  std::string item_id_;
  std::function<void(const std::string&)> on_menu_;
};

}  // namespace

Tray& gtk_tray() {
  static GtkTray tray;
  return tray;
}

}  // namespace vl::platform
