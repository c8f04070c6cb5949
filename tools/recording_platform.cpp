/*
 * Implements the platform interfaces without a real desktop: actions such as showing a window or a
 * notification become JSON lines on a shared LineWriter, while window state, queued work, events
 * and handlers stay in memory for a driver to steer and query. RecordingPlatform builds the parts
 * and publishes pointers to them in platform_. In the desktop, one mutex and one condition
 * variable serve both the main loop and the event waiters. Hooks, posted functions and handlers
 * run with the locks released, so they may call back in. Entropy and the memory table still come
 * from the real system.
 */
#include "recording_platform.h"

#include <algorithm>

#include "platform/accelerator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/files.h"

namespace vl::recording {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- LineWriter ----

void LineWriter::write_line(const ordered_json& value) {
  // Invalid UTF-8 in a text must not end the writer: replace it.
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // The newline is added before the write so that text and line end go out in one call under the
  // lock. Lines from several threads then cannot mix.
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    (void)write_all_fd(fd_, line);
  } else {
    // With a negative descriptor the writer collects lines in memory, without the newline. lines()
    // therefore returns something only in this mode.
    line.pop_back();
    kept_.push_back(std::move(line));
  }
}

std::vector<std::string> LineWriter::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

// ---- RecordingDesktop ----

void RecordingDesktop::act(ordered_json line) { out_.write_line(line); }

bool RecordingDesktop::init(std::string*) { return true; }

// A new window starts hidden, and creating it writes no line. Calling this again replaces the
// hooks and size of the earlier window.
void RecordingDesktop::create_window(const platform::WindowConfig& config, platform::DesktopHooks hooks) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_ = std::move(hooks);
  has_window_ = true;
  visible_ = false;
  width_ = config.width;
  height_ = config.height;
}

bool RecordingDesktop::has_window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_window_;
}

// The state changes first and the lock is released before the line is written, so output never
// happens while mutex_ is held here.
void RecordingDesktop::show_window() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = true;
  }
  act({{"platform", "window"}, {"op", "show"}});
}

void RecordingDesktop::hide_window() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = false;
    focused_ = false;
  }
  act({{"platform", "window"}, {"op", "hide"}});
}

void RecordingDesktop::unminimize_window() { act({{"platform", "window"}, {"op", "unminimize"}}); }

void RecordingDesktop::focus_window() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Focus follows visibility: focusing a hidden window leaves focused_ false, although the
    // request is still recorded below.
    focused_ = visible_;
  }
  act({{"platform", "window"}, {"op", "focus"}});
}

bool RecordingDesktop::window_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

bool RecordingDesktop::window_focused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focused_;
}

void RecordingDesktop::set_activation_policy(platform::ActivationPolicy policy) {
  act({{"platform", "activation"},
       {"policy", policy == platform::ActivationPolicy::regular ? "regular" : "accessory"}});
}

void RecordingDesktop::unhide_app() { act({{"platform", "app"}, {"op", "unhide"}}); }

// The script is stored, not run. A missing window is reported before an injected error, and on
// either failure last_script_ keeps the previous script.
bool RecordingDesktop::evaluate(const std::string& script, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!has_window_) {
    if (error) *error = "no window";
    return false;
  }
  if (evaluation_error_) {
    if (error) *error = *evaluation_error_;
    return false;
  }
  last_script_ = script;
  return true;
}

bool RecordingDesktop::deliver_events(const std::vector<std::pair<std::string, std::string>>& events,
                                      std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_window_) {
      if (error) *error = "no window";
      return false;
    }
  }
  for (const auto& [name, payload_text] : events) {
    // Parsing with exceptions off yields a discarded value for malformed text instead of throwing.
    // The payload is parsed twice because ordered_json keeps the key order for the recorded line,
    // while waiters receive plain json.
    ordered_json payload = ordered_json::parse(payload_text, nullptr, false);
    act({{"event", name}, {"payload", payload}});
    // The event is queued after its line was written, so once wait_event returns a payload, its
    // line has already reached the writer.
    std::lock_guard<std::mutex> lock(mutex_);
    unclaimed_events_[name].push_back(json::parse(payload_text, nullptr, false));
  }
  cv_.notify_all();
  return true;
}

void RecordingDesktop::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  // run_loop and wait_event sleep on the same condition variable with different conditions. Waking
  // just one thread could pick the wrong one and leave the other asleep.
  cv_.notify_all();
}

int RecordingDesktop::run_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over pending work: functions still in the queue are not run by this loop.
      if (stopping_) return status_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs after the lock is released, because the function may call post_to_main, which takes the
    // same non-recursive mutex.
    fn();
  }
}

// Drains the queue on the calling thread without waiting and regardless of stopping_. Functions
// posted by a running function are included: one that posts a second gives a result of 2.
size_t RecordingDesktop::run_pending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

void RecordingDesktop::quit(int status) {
  act({{"platform", "exit"}, {"status", status}});
  stop_loop(status);
}

void RecordingDesktop::stop_loop(int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first stop decides the status. After stop_loop(3), a later quit(0) still writes its exit
    // line, but run_loop returns 3.
    if (!stopping_) status_ = status;
    stopping_ = true;
  }
  cv_.notify_all();
}

bool RecordingDesktop::close_request() {
  // A refusal by the hook leaves the window state untouched and is the only case that returns
  // false. A missing hook counts as consent.
  if (hooks_.on_close_request && !hooks_.on_close_request()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    has_window_ = false;
    visible_ = false;
    focused_ = false;
  }
  act({{"platform", "window"}, {"op", "close"}});
  // The last window closed: an exit request like any other.
  if (!hooks_.on_exit_requested || hooks_.on_exit_requested()) quit(0);
  return true;
}

void RecordingDesktop::reopen() {
  if (hooks_.on_reopen) hooks_.on_reopen();
}

void RecordingDesktop::show_dialog(const std::string& kind, const nlohmann::json& options,
                                   platform::ReplyFn reply) {
  act({{"platform", "dialog"}, {"kind", kind}, {"options", options}});
  // Prepared answers are used up in order, one per dialog. Once they run out the reply carries the
  // text "null".
  json answer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // Native dialogs answer later, on the main thread.
  post_to_main([reply = std::move(reply), text = answer.dump()] { reply(true, text); });
}

void RecordingDesktop::allow_asset_folder(const std::string& folder) {
  asset_scope_.allow_folder(folder);
  act({{"platform", "asset-scope"}, {"folder", folder}});
}

void RecordingDesktop::allow_asset_file(const std::string& file) {
  asset_scope_.allow_file(file);
  act({{"platform", "asset-scope"}, {"file", file}});
}

void RecordingDesktop::set_progress(std::optional<unsigned> percent) {
  // An empty percentage clears the progress display, whereas 0 is a real value and is recorded as
  // normal progress.
  if (percent) {
    act({{"platform", "progress"}, {"state", "normal"}, {"percent", *percent}});
  } else {
    act({{"platform", "progress"}, {"state", "none"}});
  }
}

void RecordingDesktop::set_dialog_answers(std::vector<json> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces whatever answers were left over; it does not append to them.
  dialog_answers_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

std::optional<json> RecordingDesktop::wait_event(const std::string& name, int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Events are kept until claimed, so one delivered before the call satisfies the wait at once.
  // Each payload is handed out once, oldest first within its name.
  auto ready = [&] {
    auto it = unclaimed_events_.find(name);
    return it != unclaimed_events_.end() && !it->second.empty();
  };
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) return std::nullopt;
  auto& waiting = unclaimed_events_[name];
  json payload = std::move(waiting.front());
  waiting.pop_front();
  return payload;
}

std::string RecordingDesktop::last_script() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_script_;
}

void RecordingDesktop::fail_evaluation(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  evaluation_error_ = std::move(error);
}

bool RecordingDesktop::handle_window_call(const std::string& cmd, const json& args, platform::ReplyFn reply) {
  static const std::string kWindow = "plugin:window|";
  // Matches the prefix at position 0 only. A false result, here or for an unknown operation, means
  // reply was not called and the command is still unanswered.
  if (cmd.rfind(kWindow, 0) != 0) return false;
  std::string op = cmd.substr(kWindow.size());
  json answer = nullptr;
  if (op == "inner_size" || op == "outer_size") {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = {{"width", width_}, {"height", height_}};
  } else if (op == "scale_factor") {
    answer = 1;
  } else if (op == "set_size" || op == "set_min_size" || op == "set_resizable") {
    // Only set_size with two numeric values changes the stored size, and fractions are cut off:
    // 800.9 becomes 800. The other operations are just recorded, and all of them are answered with
    // null.
    if (op == "set_size" && args.is_object() && args.contains("width") && args.contains("height") &&
        args["width"].is_number() && args["height"].is_number()) {
      std::lock_guard<std::mutex> lock(mutex_);
      width_ = args["width"].get<int>();
      height_ = args["height"].get<int>();
    }
    act({{"platform", "window"}, {"op", op}, {"args", args}});
  } else {
    return false;
  }
  reply(true, answer.dump());
  return true;
}

// ---- Tray, shortcut, notifier, revealer ----

bool RecordingTray::create(const std::string& id, const std::string& tooltip, const std::string& item_id,
                           const std::string& item_label, std::function<void(const std::string&)> on_menu,
                           std::string*) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_menu_ = std::move(on_menu);
  }
  out_.write_line({{"platform", "tray"},
                   {"id", id},
                   {"tooltip", tooltip},
                   {"items", ordered_json::array({{{"id", item_id}, {"label", item_label}}})}});
  return true;
}

bool RecordingTray::choose(const std::string& item_id) {
  // The handler is copied under the lock and called after it is released, so a menu action may
  // create the tray again without blocking itself.
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = on_menu_;
  }
  if (!handler) return false;
  handler(item_id);
  return true;
}

bool RecordingShortcut::parse_shortcut(const std::string& accelerator, platform::ShortcutKeys* keys,
                                       std::string* error) {
  auto grab = platform::x11_accelerator(accelerator);
  auto parts = platform::split_accelerator(accelerator);
  // Both parsers must accept the text. If the first one succeeded, the error has to come from the
  // second.
  if (!grab || !parts) {
    if (error) *error = grab ? parts.error() : grab.error();
    return false;
  }
  keys->modifiers = parts->modifiers;
  // Cuts the modifier prefix off the grab string, leaving the key: a 9-character prefix on a
  // 10-character string leaves the last character.
  keys->key = grab->substr(parts->grab_modifiers.size());
  return true;
}

bool RecordingShortcut::register_shortcut(const std::string& accelerator, std::function<void(bool)> handler,
                                          std::string* error) {
  platform::ShortcutKeys keys;
  if (!parse_shortcut(accelerator, &keys, error)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing checks for an existing entry. A combination registered twice has two handlers, both
    // called by trigger, and one unregister call removes only the earlier one.
    handlers_.emplace_back(keys, std::move(handler));
  }
  out_.write_line({{"platform", "shortcut"}, {"accelerator", accelerator}});
  return true;
}

bool RecordingShortcut::unregister_shortcut(const std::string& accelerator, std::string* error) {
  platform::ShortcutKeys keys;
  if (!parse_shortcut(accelerator, &keys, error)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares parsed keys, not text, so two spellings that parse to the same keys refer to the
    // same registration.
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == keys; });
    if (it == handlers_.end()) {
      if (error) *error = "the key combination is not registered";
      return false;
    }
    handlers_.erase(it);
  }
  out_.write_line({{"platform", "shortcut-unregister"}, {"accelerator", accelerator}});
  return true;
}

bool RecordingShortcut::trigger(const std::string& accelerator, bool pressed) {
  platform::ShortcutKeys keys;
  if (!parse_shortcut(accelerator, &keys, nullptr)) return false;
  std::vector<std::function<void(bool)>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, handler] : handlers_)
      if (k == keys) matching.push_back(handler);
  }
  // These are copies made under the lock, so a handler can register or unregister shortcuts
  // without disturbing this loop.
  for (auto& handler : matching) handler(pressed);
  return !matching.empty();
}

void RecordingNotifier::notify(const std::string& title, const std::string& body) {
  out_.write_line({{"platform", "notification"}, {"title", title}, {"body", body}});
}

std::optional<std::string> RecordingRevealer::reveal(const std::string& path, bool select) {
  out_.write_line({{"platform", "reveal"}, {"path", path}, {"select", select}});
  return std::nullopt;
}

// ---- Processes, self, clock, entropy ----

std::optional<std::vector<std::string>> RecordingProcesses::executable_paths() {
  // No value means the process list could not be read, which differs from an empty list, where it
  // was read and nothing matched.
  if (unreadable_) return std::nullopt;
  std::vector<std::string> paths;
  if (premiere_running_) {
    paths.push_back(
        "/Applications/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/Adobe Premiere Pro 2025");
  }
  return paths;
}

std::optional<std::string> RecordingProcesses::memory_table() {
  if (unreadable_) return std::nullopt;
  return platform::system_processes().memory_table();
}

bool RecordingSelfExe::path(std::string* out, std::string* error) {
  // An empty configured path falls through to the real executable path.
  if (exe_.empty()) return platform::system_self_exe().path(out, error);
  *out = exe_;
  return true;
}

int64_t FakeClock::now_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

// Wall time is a fixed base plus the fake time, so it moves only when advance is called.
int64_t FakeClock::wall_ms() { return kWallBaseMs + now_ms(); }

void FakeClock::sleep_ms(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int64_t until = now_ + ms;
  // Blocks until another thread advances the clock far enough. Sleeping 500 ms at time 1000 ends
  // at 1500, so two advances of 250 release it; real time plays no part.
  moved_.wait(lock, [&] { return now_ >= until; });
}

void FakeClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) {
  // May return before the deadline, so the caller has to check its own condition again in a loop.
  // The caller's lock is held again on return.
  if (now_ms() >= deadline_ms) return;
  // The caller's condition variable and ours cannot be waited on together: wait on theirs in
  // short slices so that an advance of the clock is noticed soon.
  cv.wait_for(lock, std::chrono::milliseconds(10));
}

int64_t FakeClock::advance(int64_t ms) {
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += ms;
    now = now_;
  }
  moved_.notify_all();
  return now;
}

bool RecordingEntropy::fill(unsigned char* buf, size_t len) {
  if (fails_) return false;
  return platform::system_entropy().fill(buf, len);
}

// ---- RecordingKeepAwake ----

int RecordingKeepAwake::acquire(uint32_t* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ordered_json line{{"platform", "keep_awake"}, {"op", "acquire"}, {"reason", platform::kKeepAwakeReason}, {"status", status_}};
  // Any other status simulates a failure: id is not written, nothing is held and the recorded line
  // has no id.
  if (status_ == 0) {
    *id = next_id_++;
    held_.push_back(*id);
    line["id"] = *id;
  }
  out_.write_line(line);
  return status_;
}

int RecordingKeepAwake::release(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(held_.begin(), held_.end(), id);
  // An unknown id, including one already released, gives -EBADF. The attempt is recorded either
  // way.
  int32_t status = it == held_.end() ? -EBADF : 0;
  if (it != held_.end()) held_.erase(it);
  out_.write_line({{"platform", "keep_awake"}, {"op", "release"}, {"id", id}, {"status", status}});
  return status;
}

size_t RecordingKeepAwake::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// ---- RecordingPlatform ----

RecordingPlatform::RecordingPlatform(LineWriter& out, Options options)
    : desktop(out),
      tray(out),
      shortcut(out),
      notifier(out),
      revealer(out),
      self_exe(std::move(options.exe)),
      entropy(options.entropy_fails),
      keep_awake(out, options.keep_awake_status),
      out_(out) {
  // These pointers refer to members of this object, so it must stay in place and outlive every
  // user of platform_. A copied or moved platform_ would still point at the original members.
  platform_.desktop = &desktop;
  platform_.tray = &tray;
  platform_.shortcut = &shortcut;
  platform_.notifier = &notifier;
  platform_.revealer = &revealer;
  platform_.processes = &processes;
  platform_.self_exe = &self_exe;
  platform_.clock = &clock;
  platform_.entropy = &entropy;
  platform_.keep_awake = &keep_awake;
}

}  // namespace vl::recording
