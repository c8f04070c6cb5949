// The desktop form of "show in the file manager": the file manager's D-Bus ShowItems call with
// the file's URL, else xdg-open on the parent folder; opening a path is xdg-open on it. Nothing
// here waits: the D-Bus answer arrives on the main loop and started programs are reaped by a
// child watch.
#include <gio/gio.h>
#include <glib.h>

#include <optional>
#include <string>

#include "platform/desktop_forms.h"

namespace vl::platform {
namespace {

void reap_child(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// Starts xdg-open on the path (explicit arguments, no shell). The system's error text, or none.
std::optional<std::string> open_with_xdg(const std::string& path) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(path.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  gboolean started = g_spawn_async(nullptr, argv, nullptr,
                                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                            G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL),
                                   nullptr, nullptr, &pid, &error);
  if (!started) {
    std::string text = error ? error->message : "xdg-open could not be started";
    if (error) g_error_free(error);
    return text;
  }
  g_child_watch_add(pid, &reap_child, nullptr);
  return std::nullopt;
}

std::string parent_folder(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out(dir);
  g_free(dir);
  return out;
}

struct ShowItemsCall {
  std::string path;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ShowItemsCall*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer) {
    g_variant_unref(answer);
  } else {
    // No file manager answered: open the folder that holds the item instead.
    if (error) g_error_free(error);
    open_with_xdg(parent_folder(call->path));
  }
  delete call;
}

class GtkRevealer final : public Revealer {
 public:
  std::optional<std::string> reveal(const std::string& path, bool select) override {
    if (!select) return open_with_xdg(path);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!bus || !uri) {
      if (bus) g_object_unref(bus);
      g_free(uri);
      return open_with_xdg(parent_folder(path));
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    // The answer is delivered on the main loop (the thread-default context of this thread is
    // the global one unless a caller pushed its own).
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &on_show_items, new ShowItemsCall{path});
    g_object_unref(bus);
    return std::nullopt;
  }
};

}  // namespace

Revealer& gtk_revealer() {
  static GtkRevealer revealer;
  return revealer;
}

}  // namespace vl::platform
