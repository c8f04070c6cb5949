// The feedback form's "Email instead" in the real window: the app's page in the real web view,
// with the core behind it; the button's click navigates to a mailto: link, which the shell must
// hand to the desktop's mail program instead of loading it.
//
//   vl-smoke-mail-link <file>   (under a display; the test's mail program writes the link to
//                                <file>). Exit 0 when the file holds a mailto: link within 60 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "app/boot.h"
#include "app/dispatcher.h"
#include "core/runtime_state.h"
#include "platform/desktop_forms.h"
#include "platform/platform.h"

namespace {

[[noreturn]] void finish(int status, const std::string& why) {
  std::fprintf(status == 0 ? stdout : stderr, "vl-smoke-mail-link: %s\n", why.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

struct Booted {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) finish(2, "usage: vl-smoke-mail-link <file the mail program writes>");
  const std::string out = argv[1];
  vl::platform::Platform platform = vl::platform::platform_with_forms(*vl_desktop_forms());
  std::string error;
  if (!platform.desktop->init(&error)) finish(1, error);

  // Lives until the process ends (which runs no destructors).
  auto* app = new vl::App;
  app->platform = platform;
  app->state = vl::create_runtime_state(*platform.entropy);
  app->dispatcher = new vl::Dispatcher(*app);
  auto* booted = new Booted;

  vl::platform::WindowConfig config;
  config.title = "Velloran mail link check";
  vl::platform::DesktopHooks hooks;
  hooks.on_invoke = [app, booted](const std::string& cmd, const nlohmann::json& args, vl::platform::ReplyFn reply) {
    // The page's start-up ends by recording its timing: its controls are wired by then.
    if (cmd == "record_startup_timing") {
      std::lock_guard<std::mutex> lock(booted->mutex);
      booted->done = true;
      booted->cv.notify_all();
    }
    app->dispatcher->invoke(cmd, args, std::move(reply));
  };
  hooks.on_page_finished = [app] { vl::inject_frontend(*app); };
  platform.desktop->create_window(config, std::move(hooks));
  platform.desktop->show_window();

  std::thread([app, booted, out] {
    {
      std::unique_lock<std::mutex> lock(booted->mutex);
      if (!booted->cv.wait_for(lock, std::chrono::seconds(60), [&] { return booted->done; }))
        finish(1, "the page did not finish starting within 60 s");
    }
    // The feedback form's buttons are wired once the core has answered the page's ladybug
    // status, which the start-up does not wait for: the click waits for the form to be shown.
    app->platform.desktop->post_to_main([app] {
      std::string failed;
      const char* click =
          "(function clickWhenWired() {"
          "  const form = document.getElementById('ladybug-form');"
          "  if (form && !form.classList.contains('hidden')) document.getElementById('fb-mail').click();"
          "  else setTimeout(clickWhenWired, 50);"
          "})(); void 0";
      if (!app->platform.desktop->evaluate(click, &failed)) finish(1, "cannot evaluate in the page: " + failed);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string link = read_all(out);
      if (link.rfind("mailto:", 0) == 0) finish(0, "the mail program received " + link.substr(0, link.find('\n')));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    finish(1, "the mail program received nothing within 60 s");
  }).detach();

  return platform.desktop->run_loop();
}
