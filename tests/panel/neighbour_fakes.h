#pragma once
// A small platform for tests of the neighbour services: scripted process lists, a clock that
// only moves when told, a fixed executable path, scripted entropy and a desktop that records
// what is posted to its main loop.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "platform/platform.h"

namespace vltest {

class FakeProcesses : public vl::platform::Processes {
 public:
  // Each call answers the next list; the last one repeats.
  std::deque<std::optional<std::vector<std::string>>> answers{std::vector<std::string>{}};
  std::optional<std::vector<std::string>> executable_paths() override {
    std::lock_guard<std::mutex> g(mutex);
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  std::optional<std::string> memory_table() override { return std::nullopt; }
  std::mutex mutex;
};

class FakeClock : public vl::platform::Clock {
 public:
  std::atomic<int64_t> now{1000000};
  std::atomic<int> sleeps{0};
  int64_t now_ms() override { return now.load(); }
  void sleep_ms(int64_t ms) override {
    now += ms;
    ++sleeps;
  }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t deadline_ms) override {
    if (now.load() < deadline_ms) now = deadline_ms;
  }
};

class FakeSelfExe : public vl::platform::SelfExe {
 public:
  std::optional<std::string> exe;  // none: the lookup fails
  std::string failure = "No such file or directory";
  bool path(std::string* out, std::string* error) override {
    if (!exe) {
      *error = failure;
      return false;
    }
    *out = *exe;
    return true;
  }
};

class FakeEntropy : public vl::platform::Entropy {
 public:
  bool works = true;
  unsigned char next = 0;
  bool fill(unsigned char* buf, size_t len) override {
    if (!works) return false;
    for (size_t i = 0; i < len; ++i) buf[i] = next++;
    return true;
  }
};

// A desktop with no window that does nothing; fakes override what their test looks at.
class NullDesktop : public vl::platform::Desktop {
 public:
  bool init(std::string*) override { return true; }
  void create_window(const vl::platform::WindowConfig&, vl::platform::DesktopHooks) override {}
  bool has_window() const override { return false; }
  void show_window() override {}
  void hide_window() override {}
  void unminimize_window() override {}
  void focus_window() override {}
  bool window_visible() const override { return false; }
  bool window_focused() const override { return false; }
  void set_activation_policy(vl::platform::ActivationPolicy) override {}
  void unhide_app() override {}
  bool evaluate(const std::string&, std::string*) override { return false; }
  bool deliver_events(const std::vector<std::pair<std::string, std::string>>&, std::string*) override { return false; }
  void post_to_main(std::function<void()>) override {}
  int run_loop() override { return 0; }
  void quit(int) override {}
  void show_dialog(const std::string&, const nlohmann::json&, vl::platform::ReplyFn) override {}
  void allow_asset_folder(const std::string&) override {}
  void allow_asset_file(const std::string&) override {}
  void set_progress(std::optional<unsigned>) override {}
};

// Records posts to the main loop (without running them) and nothing else.
class PostRecordingDesktop : public NullDesktop {
 public:
  std::mutex mutex;
  std::condition_variable posted_cv;
  int posts = 0;

  void post_to_main(std::function<void()>) override {
    std::lock_guard<std::mutex> g(mutex);
    ++posts;
    posted_cv.notify_all();
  }
};

// An App over the fakes, with a fresh runtime state.
struct FakeApp {
  FakeProcesses processes;
  FakeClock clock;
  FakeSelfExe self_exe;
  FakeEntropy entropy;
  vl::App app;
  FakeApp() {
    app.platform.processes = &processes;
    app.platform.clock = &clock;
    app.platform.self_exe = &self_exe;
    app.platform.entropy = &entropy;
    app.state = std::make_shared<vl::RuntimeState>();
  }
};

}  // namespace vltest
