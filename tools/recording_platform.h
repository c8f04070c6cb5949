#pragma once
// The recording form of every platform interface, for the test driver and unit tests: no
// display, no system services. Every act is written as one JSON line through a shared line
// writer ({"platform":"window","op":"show"}, {"platform":"exit","status":0}, …); delivered
// events are written as {"event":name,"payload":…} and kept for wait_event. The main loop runs
// on the calling thread from a queue of posted functions.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asset_scope.h"
#include "platform/keep_awake.h"
#include "platform/platform.h"

namespace vl::recording {

// Writes whole JSON lines, each under one lock, to a descriptor; with no descriptor (-1) the
// lines are kept in memory for the caller to read.
class LineWriter {
 public:
  explicit LineWriter(int fd = -1) : fd_(fd) {}
  void write_line(const nlohmann::ordered_json& value);
  // The lines written so far (memory form only).
  std::vector<std::string> lines() const;

 private:
  int fd_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
};

struct Options {
  bool entropy_fails = false;
  int32_t keep_awake_status = 0;  // non-zero: every keep-awake request fails with it
  std::string exe;  // the running executable's path to report; empty: the real one
};

class RecordingPlatform;

class RecordingDesktop final : public platform::Desktop {
 public:
  explicit RecordingDesktop(LineWriter& out) : out_(out) {}
  bool init(std::string* error) override;
  void create_window(const platform::WindowConfig& config, platform::DesktopHooks hooks) override;
  bool has_window() const override;
  void show_window() override;
  void hide_window() override;
  void unminimize_window() override;
  void focus_window() override;
  bool window_visible() const override;
  bool window_focused() const override;
  void set_activation_policy(platform::ActivationPolicy policy) override;
  void unhide_app() override;
  bool evaluate(const std::string& script, std::string* error) override;
  bool deliver_events(const std::vector<std::pair<std::string, std::string>>& events,
                      std::string* error) override;
  void post_to_main(std::function<void()> fn) override;
  int run_loop() override;
  void quit(int status) override;
  void show_dialog(const std::string& kind, const nlohmann::json& options, platform::ReplyFn reply) override;
  void allow_asset_folder(const std::string& folder) override;
  void allow_asset_file(const std::string& file) override;
  void set_progress(std::optional<unsigned> percent) override;

  // --- controls for tests and the driver ---
  // Runs every function posted so far (and those they post) on the calling thread; for unit
  // tests that do not run the loop. Returns how many ran.
  size_t run_pending();
  // Stops the loop with `status` without recording an exit (the driver's end of input).
  void stop_loop(int status);
  // The window's close button: asks the close hook; a close that is allowed closes the window
  // (recorded) and then goes through the exit hook like the desktop form. Main thread.
  // Returns whether the window closed.
  bool close_request();
  // The reopen run event (main thread).
  void reopen();
  // Answers for the next native dialogs, in order; an empty queue answers null (cancelled).
  void set_dialog_answers(std::vector<nlohmann::json> answers);
  // The payload of the next event of that name delivered since the last wait for it, waiting
  // up to timeout_ms of real time; none on timeout.
  std::optional<nlohmann::json> wait_event(const std::string& name, int64_t timeout_ms);
  // The last evaluated script; a failure text makes evaluate fail with it.
  std::string last_script() const;
  void fail_evaluation(std::optional<std::string> error);
  // Window calls of the page bridge ("plugin:window|…"), the desktop's own. False when `cmd` is
  // not one of them (the native dialogs are commands of the core's table).
  bool handle_window_call(const std::string& cmd, const nlohmann::json& args, platform::ReplyFn reply);
  const platform::DesktopHooks& hooks() const { return hooks_; }
  // The scope the allowed folders and files went into: the same check the asset scheme makes.
  const platform::AssetScope& asset_scope() const { return asset_scope_; }

 private:
  void act(nlohmann::ordered_json line);

  platform::AssetScope asset_scope_;

  LineWriter& out_;
  platform::DesktopHooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int status_ = 0;
  bool has_window_ = false;
  bool visible_ = false;
  bool focused_ = false;
  int width_ = 1440, height_ = 900;
  std::deque<nlohmann::json> dialog_answers_;
  std::map<std::string, std::deque<nlohmann::json>> unclaimed_events_;
  std::string last_script_;
  std::optional<std::string> evaluation_error_;
};

class RecordingTray final : public platform::Tray {
 public:
  explicit RecordingTray(LineWriter& out) : out_(out) {}
  bool create(const std::string& id, const std::string& tooltip, const std::string& item_id,
              const std::string& item_label, std::function<void(const std::string&)> on_menu,
              std::string* error) override;
  // A menu item was chosen (main thread). False when no item was created.
  bool choose(const std::string& item_id);

 private:
  LineWriter& out_;
  std::mutex mutex_;
  std::function<void(const std::string&)> on_menu_;
};

// Keys are read with the X11 grab rule (letters, digits, F1–F24); registrations are kept per
// shortcut, and a press or release is delivered to every handler of that shortcut.
class RecordingShortcut final : public platform::Shortcut {
 public:
  explicit RecordingShortcut(LineWriter& out) : out_(out) {}
  bool parse_shortcut(const std::string& accelerator, platform::ShortcutKeys* keys, std::string* error) override;
  bool register_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler,
                         std::string* error) override;
  bool unregister_shortcut(const std::string& accelerator, std::string* error) override;
  // The shortcut was pressed or released (main thread). False when none is registered for it.
  bool trigger(const std::string& accelerator, bool pressed);

 private:
  LineWriter& out_;
  std::mutex mutex_;
  std::vector<std::pair<platform::ShortcutKeys, std::function<void(bool)>>> handlers_;
};

class RecordingNotifier final : public platform::Notifier {
 public:
  explicit RecordingNotifier(LineWriter& out) : out_(out) {}
  void notify(const std::string& title, const std::string& body) override;

 private:
  LineWriter& out_;
};

class RecordingRevealer final : public platform::Revealer {
 public:
  explicit RecordingRevealer(LineWriter& out) : out_(out) {}
  std::optional<std::string> reveal(const std::string& path, bool select) override;

 private:
  LineWriter& out_;
};

// The process list holds Premiere Pro's executable while set_premiere_running(true), nothing
// else; set_unreadable(true) makes the list itself unreadable.
class RecordingProcesses final : public platform::Processes {
 public:
  std::optional<std::vector<std::string>> executable_paths() override;
  // The real process list, unless the list is set unreadable.
  std::optional<std::string> memory_table() override;
  void set_premiere_running(bool running) { premiere_running_ = running; }
  void set_unreadable(bool unreadable) { unreadable_ = unreadable; }

 private:
  std::atomic<bool> premiere_running_{false};
  std::atomic<bool> unreadable_{false};
};

class RecordingSelfExe final : public platform::SelfExe {
 public:
  explicit RecordingSelfExe(std::string exe) : exe_(std::move(exe)) {}
  bool path(std::string* out, std::string* error) override;

 private:
  std::string exe_;
};

// A clock that moves only when advanced. Sleepers wake when their time is reached; waits on a
// caller's condition variable return in short real-time slices so callers re-check.
class FakeClock final : public platform::Clock {
 public:
  int64_t now_ms() override;
  // The wall clock moves with the fake one, from a fixed instant (2023-11-14 22:13:20 UTC).
  int64_t wall_ms() override;
  static constexpr int64_t kWallBaseMs = 1700000000000;
  void sleep_ms(int64_t ms) override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override;
  // Moves the clock forward and returns the new time.
  int64_t advance(int64_t ms);

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  int64_t now_ = 0;
};

class RecordingEntropy final : public platform::Entropy {
 public:
  explicit RecordingEntropy(bool fails) : fails_(fails) {}
  bool fill(unsigned char* buf, size_t len) override;

 private:
  bool fails_;
};

// Keep-awake assertions: each request and release is written as a line
// ({"platform":"keep_awake","op":"acquire","reason":…,"status":0,"id":1}); ids count from 1.
class RecordingKeepAwake final : public platform::KeepAwake {
 public:
  RecordingKeepAwake(LineWriter& out, int32_t status) : out_(out), status_(status) {}
  int acquire(uint32_t* id) override;
  int release(uint32_t id) override;
  // Assertions taken and not yet let go.
  size_t held() const;

 private:
  LineWriter& out_;
  int32_t status_;
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::vector<uint32_t> held_;
};

// All of the above, bundled as a Platform.
class RecordingPlatform {
 public:
  RecordingPlatform(LineWriter& out, Options options);
  platform::Platform& platform() { return platform_; }
  LineWriter& out() { return out_; }

  RecordingDesktop desktop;
  RecordingTray tray;
  RecordingShortcut shortcut;
  RecordingNotifier notifier;
  RecordingRevealer revealer;
  RecordingProcesses processes;
  RecordingSelfExe self_exe;
  FakeClock clock;
  RecordingEntropy entropy;
  RecordingKeepAwake keep_awake;

 private:
  LineWriter& out_;
  platform::Platform platform_;
};

}  // namespace vl::recording
