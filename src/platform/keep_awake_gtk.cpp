// The desktop form of keep-awake: logind's "idle:sleep" inhibitor, taken over the system bus.
// The inhibitor is a file descriptor that logind hands back; its number is the assertion's id and
// closing it lets go of the inhibitor.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/desktop_forms.h"
#include "platform/keep_awake.h"

namespace vl::platform {

namespace {

// The errno that stands for a D-Bus or I/O failure, as the system bus library reports them.
int32_t errno_of(const GError* error) {
  if (error == nullptr) return -EIO;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND: return -ENOENT;
      case G_IO_ERROR_CONNECTION_REFUSED: return -ECONNREFUSED;
      case G_IO_ERROR_PERMISSION_DENIED: return -EACCES;
      case G_IO_ERROR_TIMED_OUT: return -ETIMEDOUT;
      case G_IO_ERROR_NOT_SUPPORTED: return -EOPNOTSUPP;
      default: return -EIO;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER: return -EHOSTDOWN;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: return -EACCES;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT: return -ETIMEDOUT;
      case G_DBUS_ERROR_FILE_NOT_FOUND: return -ENOENT;
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_UNKNOWN_METHOD: return -EOPNOTSUPP;
      default: return -EIO;
    }
  }
  return -EIO;
}

class LogindKeepAwake final : public KeepAwake {
 public:
  int acquire(uint32_t* id) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
      int32_t status = errno_of(error);
      g_clear_error(&error);
      return status;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", "Velloran", kKeepAwakeReason, "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      int32_t status = errno_of(error);
      g_clear_error(&error);
      if (fds) g_object_unref(fds);
      return status;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      int32_t status = errno_of(error);
      g_clear_error(&error);
      return status;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(fd);
    *id = static_cast<uint32_t>(fd);
    return 0;
  }

  int release(uint32_t id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only descriptors this object handed out are ever closed.
      if (held_.erase(static_cast<int>(id)) == 0) return -EBADF;
    }
    return ::close(static_cast<int>(id)) == 0 ? 0 : -errno;
  }

 private:
  std::mutex mutex_;
  std::set<int> held_;
};

}  // namespace

KeepAwake& logind_keep_awake() {
  static LogindKeepAwake service;
  return service;
}

}  // namespace vl::platform
