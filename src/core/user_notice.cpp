/*
 * Lets core threads query window focus and send notifications, taking a missing desktop as not
 * focused and skipping a missing notifier.
 */
#include "core/user_notice.h"

#include <chrono>
#include <future>
#include <memory>

#include "core/app.h"

namespace vl {

Result<bool> main_window_focused(App& app) {
  platform::Desktop* desktop = app.platform.desktop;
  if (!desktop) return false;
  // The toolkit may only be asked from the main thread.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  // The posted task shares ownership of the promise, so an answer that arrives after the timeout
  // still has a live object to write to.
  desktop->post_to_main([desktop, answer] { answer->set_value(desktop->has_window() && desktop->window_focused()); });
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    return Error{"The main window did not answer the focus query."};
  }
  return result.get();
}

void send_notification(App& app, const std::string& title, const std::string& body) {
  if (app.platform.notifier) app.platform.notifier->notify(title, body);
}

}  // namespace vl
