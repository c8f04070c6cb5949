#pragma once
// The desktop services the main mode calls, each behind a small interface with two forms:
// the desktop form (GTK, WebKitGTK, D-Bus, X11, /proc; see desktop_gtk.cpp and friends) and a
// recording form for the test driver and unit tests (tools/recording_platform.*).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl::platform {

enum class ActivationPolicy { regular, accessory };

// One answer to a page call: ok with a JSON text, or an error sentence.
using ReplyFn = std::function<void(bool ok, const std::string& json_or_error)>;

// What the window of the main mode is made of.
struct WindowConfig {
  std::string label = "main";
  std::string title;            // "Velloran v<version>"
  int width = 1440, height = 900;
  int min_width = 1100, min_height = 720;
  std::string page_url = "velloran://app/index.html";
  std::string background = "#0D0D11";
  // Lets a WebDriver session started by WebKitWebDriver (which launches us with "--automation"
  // and names its loopback inspector address in WEBKIT_INSPECTOR_SERVER) drive the main view.
  bool automation = false;
};

// The desktop's own event to the page: {"type": "over" | "leave" | "drop", "paths"} as files are
// dragged over the window and dropped on it.
inline constexpr const char* kDragDropEvent = "vl://drag-drop";

// Callbacks the core installs before the loop runs. All of them are called on the main thread.
struct DesktopHooks {
  // A page call ({cmd, args}) that came from the app page, the native dialogs' among them; the
  // window calls ("plugin:window|*") are the desktop's own and never arrive here.
  std::function<void(const std::string& cmd, const nlohmann::json& args, ReplyFn reply)> on_invoke;
  // The web view finished loading a page.
  std::function<void()> on_page_finished;
  // The main window asks to close; answer true to let it close, false to keep it (hidden).
  std::function<bool()> on_close_request;
  // An exit was requested (signal, last window closed, posted request); answer true to let the
  // process exit now with status 0, false to hold it back.
  std::function<bool()> on_exit_requested;
  // The application was opened again while running (dock click on macOS; tray path here).
  std::function<void()> on_reopen;
};

// Window, web view, schemes, bridge, dialogs, script evaluation and the main loop.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the display and prepares the toolkit. False with a reason when there is no display.
  virtual bool init(std::string* error) = 0;
  // Creates the one window (hidden) holding the web view, which starts loading the page.
  virtual void create_window(const WindowConfig& config, DesktopHooks hooks) = 0;
  virtual bool has_window() const = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  virtual bool window_visible() const = 0;
  virtual bool window_focused() const = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  virtual void unhide_app() = 0;
  // Evaluates a script in the page (main thread only). False with the error text when the
  // evaluation cannot be started; the script's own result is not waited for.
  virtual bool evaluate(const std::string& script, std::string* error) = 0;
  // Delivers a batch of events, in order, in one evaluation (main thread only). Each entry is
  // (event name, payload JSON text). False with a reason when there is no window or page.
  virtual bool deliver_events(const std::vector<std::pair<std::string, std::string>>& events,
                              std::string* error) = 0;
  // Runs `fn` on the main thread, in posting order; safe from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Runs the main loop until quit(); returns the status given to quit.
  virtual int run_loop() = 0;
  virtual void quit(int status) = 0;
  // Native dialogs: kind "open", "save" or "message"; options as the page sends them. The reply
  // arrives on the main thread (a path, a list of paths, null, or "Ok"/"Cancel").
  virtual void show_dialog(const std::string& kind, const nlohmann::json& options, ReplyFn reply) = 0;
  // Local media the web view may load through the asset scheme.
  virtual void allow_asset_folder(const std::string& folder) = 0;
  virtual void allow_asset_file(const std::string& file) = 0;
  // The window's progress indicator (the dock icon's bar on macOS): a percent 0..100 shows it
  // in the normal state, none removes it. No-op on the desktop form here.
  virtual void set_progress(std::optional<unsigned> percent) = 0;
};

// The menu-bar (tray) item with its one-item menu.
class Tray {
 public:
  virtual ~Tray() = default;
  // Creates the item; on_menu gets the activated item's identifier. False with the reason
  // when the item cannot be created.
  virtual bool create(const std::string& id, const std::string& tooltip, const std::string& item_id,
                      const std::string& item_label, std::function<void(const std::string&)> on_menu,
                      std::string* error) = 0;
};

// A shortcut as the platform reads it: modifier bits (ShortcutModifier) and the key's name.
struct ShortcutKeys {
  unsigned modifiers = 0;
  std::string key;
  bool operator==(const ShortcutKeys&) const = default;
};
enum ShortcutModifier : unsigned { kShortcutControl = 1, kShortcutOption = 2, kShortcutShift = 4, kShortcutCmd = 8 };

// The global shortcut service. Texts are in the product's form ("Cmd+Option+A"). Every call runs
// on the main thread; handler(pressed) is called there too.
class Shortcut {
 public:
  virtual ~Shortcut() = default;
  // Reads a shortcut text; false with the platform's refusal text.
  virtual bool parse_shortcut(const std::string& accelerator, ShortcutKeys* keys, std::string* error) = 0;
  virtual bool register_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler,
                                 std::string* error) = 0;
  // Removes one registration of the shortcut; false with the platform's refusal text.
  virtual bool unregister_shortcut(const std::string& accelerator, std::string* error) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Best effort; failures are ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

class Revealer {
 public:
  virtual ~Revealer() = default;
  // Shows the path in the file manager (select: the item itself, else opens it). Returns the
  // system's error text when nothing could be started; never waits.
  virtual std::optional<std::string> reveal(const std::string& path, bool select) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The executable path of every process that can be read; none when the list itself cannot
  // be read.
  virtual std::optional<std::vector<std::string>> executable_paths() = 0;
  // One "rss path" line per process (resident memory in KiB, then the executable's path, else
  // its command name); none when the list itself cannot be read.
  virtual std::optional<std::string> memory_table() = 0;
};

class SelfExe {
 public:
  virtual ~SelfExe() = default;
  // The running executable's path, or the system's error text.
  virtual bool path(std::string* out, std::string* error) = 0;
};

// Monotonic time for waits that tests must be able to skip over.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
  // Waits on cv for at most until deadline_ms (this clock's time); may return early (spurious
  // or a slice of a fake clock): callers re-check their condition and the deadline.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          int64_t deadline_ms) = 0;
  // Wall-clock milliseconds since the Unix epoch (negative before it).
  virtual int64_t wall_ms();
};

class KeepAwake;

class Entropy {
 public:
  virtual ~Entropy() = default;
  // Fills buf with random bytes; false when the system supplies none.
  virtual bool fill(unsigned char* buf, size_t len) = 0;
};

// Everything the main mode needs from the platform.
struct Platform {
  Desktop* desktop = nullptr;
  Tray* tray = nullptr;
  Shortcut* shortcut = nullptr;
  Notifier* notifier = nullptr;
  Revealer* revealer = nullptr;
  Processes* processes = nullptr;
  SelfExe* self_exe = nullptr;
  Clock* clock = nullptr;
  Entropy* entropy = nullptr;
  KeepAwake* keep_awake = nullptr;  // none: no assertion can be taken
};

// The desktop forms (GTK and friends), created once per process.
Platform& desktop_platform();
// System forms that need no display, shared by both platforms.
Processes& system_processes();
SelfExe& system_self_exe();
Clock& system_clock();
Entropy& system_entropy();

}  // namespace vl::platform
