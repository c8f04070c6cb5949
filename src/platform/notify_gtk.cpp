// The desktop form of notifications: libnotify. Showing one is a D-Bus round trip, so it runs on
// a thread of its own and never holds up the window; every failure is ignored.
#include <libnotify/notify.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop_forms.h"

namespace vl::platform {
namespace {

class GtkNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::thread([this, title, body] { show(title, body); }).detach();
  }

 private:
  void show(const std::string& title, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
      initialised_ = true;
      ready_ = notify_init("Velloran");
    }
    if (!ready_) return;
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    notify_notification_show(note, &error);
    if (error) g_error_free(error);
    g_object_unref(note);
  }

  std::mutex mutex_;
  bool initialised_ = false;
  bool ready_ = false;
};

}  // namespace

Notifier& gtk_notifier() {
  static GtkNotifier notifier;
  return notifier;
}

}  // namespace vl::platform
