// Events per second delivered into the real web view: the desktop window and page of the app
// (real schemes, bridge and boot script), a page listener counting "engine-log" events, and N
// events of 1 KB emitted with emit_event from a worker thread as fast as it can. A round lasts
// from the first emit until the page reports that it has counted all N (in order). The page
// also counts how many evaluations carried them (events are batched per main-loop turn).
//
// Needs a display: xvfb-run -a -s "-screen 0 1920x1200x24" build/bench_event_delivery
// Usage: bench_event_delivery [--rounds R] [--events N1,N2,...] [--bytes B]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "app/boot.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "app/run_app.h"
#include "core/runtime_state.h"
#include "platform/desktop_forms.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Installed once the page has booted: counts "engine-log" events, checks their order, counts
// the evaluations that carried them and reports through the bridge when the target is reached.
constexpr const char* kListenerScript = R"JS((function () {
  const bridge = window.__VL_BRIDGE__;
  const st = { target: 0, count: 0, bytes: 0, orderErrors: 0, batches: 0, inBatch: false, t0: 0 };
  globalThis.__vlBench = st;
  bridge.listen("engine-log", (event) => {
    const payload = event.payload;
    if (!st.inBatch) {
      st.inBatch = true;
      st.batches++;
      queueMicrotask(() => { st.inBatch = false; });
    }
    if (payload.seq !== st.count) st.orderErrors++;
    st.count++;
    st.bytes += payload.line.length;
    if (st.count === st.target) {
      bridge.invoke("bench:done", { count: st.count, orderErrors: st.orderErrors, batches: st.batches,
                                    pageMs: performance.now() - st.t0 });
    }
  }).then(() => bridge.invoke("bench:listening", {}));
})(); void 0)JS";

struct Done {
  long count = 0, order_errors = 0, batches = 0;
  double page_ms = 0;
  Clock::time_point at;
};

// What the page has told us, handed from the main thread to the worker.
struct PageSignals {
  std::mutex mutex;
  std::condition_variable cv;
  bool booted = false, listening = false, armed = false, timing_recorded = false;
  std::optional<Done> done;

  template <class Pred>
  bool wait(Pred pred, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
  }
  template <class Fn>
  void update(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fn();
    }
    cv.notify_all();
  }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_event_delivery: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return argv[i + 1];
  }
  return fallback;
}

// Payloads of exactly `bytes` bytes of JSON text: {"seq":i,"line":"…"}.
std::vector<nlohmann::ordered_json> make_payloads(long count, long bytes) {
  std::vector<nlohmann::ordered_json> payloads;
  payloads.reserve(static_cast<size_t>(count));
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  for (long i = 0; i < count; ++i) {
    nlohmann::ordered_json payload = {{"seq", i}, {"line", ""}};
    long pad = bytes - static_cast<long>(payload.dump().size());
    std::string line(static_cast<size_t>(std::max(0L, pad)), ' ');
    for (size_t c = 0; c < line.size(); ++c) line[c] = alphabet[(c + static_cast<size_t>(i)) % alphabet.size()];
    payload["line"] = std::move(line);
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

struct RoundResult {
  double seconds = 0, emit_seconds = 0, batches = 0;
};

// One round: arm the page for `payloads.size()` events, emit them all, wait for the page's count.
RoundResult run_round(vl::App& app, PageSignals& page, const std::vector<nlohmann::ordered_json>& payloads) {
  const long n = static_cast<long>(payloads.size());
  page.update([&] {
    page.armed = false;
    page.done.reset();
  });
  std::string arm = fmt::format(
      "__vlBench.target={};__vlBench.count=0;__vlBench.bytes=0;__vlBench.orderErrors=0;__vlBench.batches=0;"
      "__vlBench.t0=performance.now();__VL_BRIDGE__.invoke('bench:armed',{{}});void 0",
      n);
  app.platform.desktop->post_to_main([&app, arm] {
    std::string error;
    if (!app.platform.desktop->evaluate(arm, &error)) fail("cannot evaluate in the page: " + error);
  });
  if (!page.wait([&] { return page.armed; }, 30)) fail("the page did not arm the counter");

  auto start = Clock::now();
  for (const auto& payload : payloads) {
    vl::Status sent = vl::emit_event(app, vl::Event::engine_log, payload);
    if (!sent) fail(sent.error());
  }
  auto emitted = Clock::now();
  if (!page.wait([&] { return page.done.has_value(); }, 300)) fail(fmt::format("the page did not count {} events", n));
  Done done;
  {
    std::lock_guard<std::mutex> lock(page.mutex);
    done = *page.done;
  }
  if (done.count != n || done.order_errors != 0)
    fail(fmt::format("the page counted {} of {} events with {} out of order", done.count, n, done.order_errors));
  RoundResult result;
  result.seconds = std::chrono::duration<double>(done.at - start).count();
  result.emit_seconds = std::chrono::duration<double>(emitted - start).count();
  result.batches = static_cast<double>(done.batches);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  vl::mark_process_start();
  const long rounds = std::max(1L, std::atol(option(argc, argv, "--rounds", "5").c_str()));
  const long bytes = std::max(32L, std::atol(option(argc, argv, "--bytes", "1024").c_str()));
  std::vector<long> sizes;
  {
    std::stringstream list(option(argc, argv, "--events", "1,1000,10000,50000"));
    for (std::string item; std::getline(list, item, ',');) {
      long n = std::atol(item.c_str());
      if (n > 0) sizes.push_back(n);
    }
  }
  if (sizes.empty()) fail("--events needs a list of counts");

  // The desktop forms are linked in here, not loaded from a bundle.
  vl::platform::Platform platform = vl::platform::platform_with_forms(*vl_desktop_forms());
  std::string error;
  if (!platform.desktop->init(&error)) fail(error + " (run it under xvfb-run)");

  // Lives until the process ends (which runs no destructors).
  auto* app = new vl::App;
  app->platform = platform;
  app->state = vl::create_runtime_state(*platform.entropy);
  app->dispatcher = new vl::Dispatcher(*app);
  auto* page = new PageSignals;

  vl::platform::WindowConfig config;
  config.title = "Velloran v" VL_APP_VERSION;
  vl::platform::DesktopHooks hooks;
  hooks.on_invoke = [app, page](const std::string& cmd, const nlohmann::json& args, vl::platform::ReplyFn reply) {
    if (cmd.rfind("bench:", 0) != 0) {
      // The page's own start-up calls go to the real dispatcher.
      if (cmd == "record_startup_timing") page->update([&] { page->timing_recorded = true; });
      app->dispatcher->invoke(cmd, args, std::move(reply));
      return;
    }
    auto at = Clock::now();
    if (cmd == "bench:listening") page->update([&] { page->listening = true; });
    if (cmd == "bench:armed") page->update([&] { page->armed = true; });
    if (cmd == "bench:done") {
      Done done;
      done.count = args.value("count", 0L);
      done.order_errors = args.value("orderErrors", 0L);
      done.batches = args.value("batches", 0L);
      done.page_ms = args.value("pageMs", 0.0);
      done.at = at;
      page->update([&] { page->done = done; });
    }
    reply(true, "null");
  };
  hooks.on_page_finished = [app, page] {
    vl::inject_frontend(*app);
    page->update([&] { page->booted = true; });
  };
  platform.desktop->create_window(config, std::move(hooks));
  platform.desktop->show_window();

  std::thread([app, page, rounds, bytes, sizes] {
    if (!page->wait([&] { return page->booted; }, 60)) fail("the page did not finish loading within 60 s");
    // Let the page's start-up chain finish before measuring (it ends by recording its timing).
    if (!page->wait([&] { return page->timing_recorded; }, 20))
      std::fprintf(stderr, "bench_event_delivery: the page recorded no start-up timing; measuring anyway\n");
    app->platform.desktop->post_to_main([app] {
      std::string error;
      if (!app->platform.desktop->evaluate(kListenerScript, &error)) fail("cannot evaluate in the page: " + error);
    });
    if (!page->wait([&] { return page->listening; }, 30)) fail("the page listener was not installed");

    fmt::print("events into the real web view ({} cores): \"engine-log\" with {}-byte payloads, {} rounds "
               "after one warm-up\n", std::thread::hardware_concurrency(), bytes, rounds);
    fmt::print("{:>8} {:>14} {:>10} {:>12} {:>12} {:>12}\n", "events", "events/s", "MB/s", "round ms",
               "emit ms", "evaluations");
    for (long n : sizes) {
      auto payloads = make_payloads(n, bytes);
      run_round(*app, *page, payloads);  // warm-up
      std::vector<double> rates, seconds, emits, batches;
      for (long r = 0; r < rounds; ++r) {
        RoundResult result = run_round(*app, *page, payloads);
        rates.push_back(static_cast<double>(n) / result.seconds);
        seconds.push_back(result.seconds);
        emits.push_back(result.emit_seconds);
        batches.push_back(result.batches);
      }
      double rate = median(rates);
      fmt::print("{:>8} {:>14.0f} {:>10.1f} {:>12.1f} {:>12.2f} {:>12.0f}\n", n, rate,
                 rate * static_cast<double>(bytes) / 1e6, median(seconds) * 1e3, median(emits) * 1e3,
                 median(batches));
    }
    fmt::print("(medians; a round runs from the first emit_event to the page's report that it counted all)\n");
    std::fflush(stdout);
    app->platform.desktop->post_to_main([app] { app->platform.desktop->quit(0); });
  }).detach();

  int status = platform.desktop->run_loop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
