/*
 * Checks how application events are turned into script for the page and how they travel from
 * emit_event to the desktop. An emit posts a drain to the desktop's main loop, and running that
 * drain hands the waiting events over as one batch. The fake desktop holds posted work until the
 * test runs it, so a test chooses where a turn ends and then reads the batches. The script builder
 * is checked apart from that path, by running its output in Node.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/call_harness.h"
#include "core/events.h"
#include "panel/neighbour_fakes.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Batch = std::vector<std::pair<std::string, std::string>>;

// A desktop that keeps posted work until the test runs it and records each delivered batch.
class BatchDesktop final : public vltest::NullDesktop {
 public:
  void create_window(const vl::platform::WindowConfig&, vl::platform::DesktopHooks) override { window = true; }
  bool has_window() const override { return window; }
  bool window_visible() const override { return window; }
  bool evaluate(const std::string&, std::string*) override { return true; }
  bool deliver_events(const Batch& events, std::string*) override {
    batches.push_back(events);
    return true;
  }
  void post_to_main(std::function<void()> fn) override {
    // The threaded test posts from its emitter threads while the test thread drains, so the queue
    // is locked. The batch list is not: there it is filled by work run in run_posted() and read on
    // that same thread.
    std::lock_guard<std::mutex> l(mutex);
    posted.push_back(std::move(fn));
  }

  size_t posted_count() {
    std::lock_guard<std::mutex> l(mutex);
    return posted.size();
  }
  // Takes one function at a time and runs it after releasing the lock. Work that posts again would
  // otherwise lock a non-recursive mutex its own thread already holds. Work posted during the run
  // is picked up by the same loop, which returns once it finds the queue empty.
  void run_posted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mutex);
        if (posted.empty()) return;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      fn();
    }
  }
  // Throws away posted work without running it, as a platform torn down early does.
  void drop_posted() {
    std::lock_guard<std::mutex> l(mutex);
    posted.clear();
  }

  // Starts true so that emits are accepted without create_window(); the failure test clears it.
  bool window = true;
  std::vector<Batch> batches;
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
};

TEST(Events, DispatchScriptDeliversEveryPayloadUnchanged) {
  // Even an empty batch gives a script that can be evaluated. The closing void 0 makes the result
  // undefined whatever the last dispatch call returned.
  EXPECT_EQ(vl::event_dispatch_script({}), "void 0");
  EXPECT_EQ(vl::event_dispatch_script({{"batch-state", R"({"phase":"running"})"}, {"queue-jumped", "{}"}}),
            R"(__VL_BRIDGE__.__dispatch("batch-state", {"phase":"running"});)"
            R"(__VL_BRIDGE__.__dispatch("queue-jumped", {});void 0)");

  // Payloads with quotes, back slashes, markup, line separators and non-ASCII text survive a real
  // JavaScript engine.
  std::vector<ordered_json> payloads = {
      {{"message", "quote \" back\\slash </script> \u2028\u2029 line\nend"}},
      {{"file", "/Volumes/CARD/\u00e9t\u00e9 \U0001F3A5.mov"}, {"completed", 3}, {"elapsed", 2.5}},
      ordered_json::array({1, nullptr, true, "x"}),
      "plain text",
  };
  Batch batch;
  // Names alternate: index 0 is batch-warning, index 1 engine-log, and so on, so a payload paired
  // with the wrong name shows up.
  for (size_t i = 0; i < payloads.size(); ++i)
    batch.emplace_back(i % 2 ? "engine-log" : "batch-warning", payloads[i].dump());
  std::string dir = vltest::fresh_dir("a1-dispatch-script");
  vltest::write_file(dir + "/events.js", vl::event_dispatch_script(batch));
  // The indirect eval runs the script in the global scope, where it finds the bridge stub set on
  // globalThis. process.argv[2] is the events file, since node itself and run.js take the first
  // two places.
  vltest::write_file(dir + "/run.js",
                     "const calls = [];\n"
                     "globalThis.__VL_BRIDGE__ = { __dispatch: (name, payload) => calls.push([name, payload]) };\n"
                     "const result = (0, eval)(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
                     "process.stdout.write(JSON.stringify({ undefinedResult: result === undefined, calls }));\n");
  auto r = vltest::run_process("node", {dir + "/run.js", dir + "/events.js"});
  ASSERT_EQ(r.status, 0) << r.err;
  json seen = json::parse(r.out);
  EXPECT_TRUE(seen["undefinedResult"].get<bool>());
  ASSERT_EQ(seen["calls"].size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(seen["calls"][i][0], batch[i].first);
    // Dumping and parsing turns the ordered payload into the sorted json type of the left side, so
    // the values are compared and not the member order.
    EXPECT_EQ(seen["calls"][i][1], json::parse(payloads[i].dump()));
  }
}

TEST(Events, EmitWithoutWindowFails) {
  vl::App app;
  // An app with no desktop at all refuses the event, and so does one whose desktop has no window.
  // The second refusal must also leave no drain behind.
  EXPECT_FALSE(vl::emit_event(app, vl::Event::batch_warning, {{"message", "x"}}).ok());
  BatchDesktop desktop;
  desktop.window = false;
  app.platform.desktop = &desktop;
  EXPECT_FALSE(vl::emit_event(app, vl::Event::batch_warning, {{"message", "x"}}).ok());
  EXPECT_EQ(desktop.posted_count(), 0u);
}

TEST(Events, EventsOfOneTurnGoOutInOneBatchInEmissionOrder) {
  BatchDesktop desktop;
  vl::App app;
  app.platform.desktop = &desktop;
  ASSERT_TRUE(vl::emit_event(app, vl::Event::batch_state, {{"phase", "running"}}).ok());
  ASSERT_TRUE(vl::emit_event(app, vl::Event::engine_log, {{"file", "a"}, {"line", "l"}, {"stream", "stderr"}}).ok());
  ASSERT_TRUE(vl::emit_event(app, vl::Event::proxy_ready, {{"kind", "k"}, {"quality", "q"}, {"path", "p"}}).ok());
  EXPECT_EQ(desktop.posted_count(), 1u);  // one drain for the three
  desktop.run_posted();
  ASSERT_EQ(desktop.batches.size(), 1u);
  // Payload members keep the order they were given in: quality stands before path here, which
  // sorting by name would reverse.
  EXPECT_EQ(desktop.batches[0],
            (Batch{{"batch-state", R"({"phase":"running"})"},
                   {"engine-log", R"({"file":"a","line":"l","stream":"stderr"})"},
                   {"proxy-ready", R"({"kind":"k","quality":"q","path":"p"})"}}));
  // The next turn starts a new batch.
  ASSERT_TRUE(vl::emit_event(app, vl::Event::queue_jumped, ordered_json::object()).ok());
  desktop.run_posted();
  ASSERT_EQ(desktop.batches.size(), 2u);
  EXPECT_EQ(desktop.batches[1], (Batch{{"queue-jumped", "{}"}}));
}

TEST(Events, DroppedMainLoopWorkDoesNotStopLaterEvents) {
  BatchDesktop desktop;
  vl::App app;
  app.platform.desktop = &desktop;
  ASSERT_TRUE(vl::emit_event(app, vl::Event::batch_warning, {{"message", "lost"}}).ok());
  desktop.drop_posted();
  // This emit has to post a drain of its own. If the app still counted the discarded one as on its
  // way, the event would wait for a drain that never runs.
  ASSERT_TRUE(vl::emit_event(app, vl::Event::batch_warning, {{"message", "kept"}}).ok());
  desktop.run_posted();
  ASSERT_EQ(desktop.batches.size(), 1u);
  EXPECT_EQ(desktop.batches[0], (Batch{{"batch-warning", R"({"message":"kept"})"}}));
}

TEST(Events, EmittersOnManyThreadsKeepTheirOrder) {
  BatchDesktop desktop;
  vl::App app;
  app.platform.desktop = &desktop;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) (void)vl::emit_event(app, vl::Event::engine_event, {{"t", t}, {"n", n}});
    });
  size_t delivered = 0;
  std::vector<int> next(kThreads, 0);
  // Runs what is posted, then checks only the batches added since the last call. next[t] is the
  // number expected from thread t; after a mismatch it continues from the number seen, so one gap
  // gives one failure instead of a long row of them.
  auto take = [&] {
    desktop.run_posted();
    for (; delivered < desktop.batches.size(); ++delivered)
      for (const auto& [name, text] : desktop.batches[delivered]) {
        json p = json::parse(text);
        int t = p["t"];
        EXPECT_EQ(p["n"].get<int>(), next[t]) << "thread " << t;
        next[t] = p["n"].get<int>() + 1;
      }
  };
  // Draining between the joins lets deliveries overlap with threads that may still be emitting.
  // The call after the loop collects what was posted since.
  for (auto& th : threads) {
    take();
    th.join();
  }
  take();
  // Order alone would not reveal events missing at the end of a thread's run; reaching 200 does.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(Events, ReachTheRecordingDesktop) {
  vltest::CallHarness h;
  ASSERT_TRUE(vl::emit_event(h.app, vl::Event::batch_warning, {{"message", "Disk almost full."}}).ok());
  ASSERT_TRUE(vl::emit_event(h.app, vl::Event::proxy_ready, {{"kind", "window"}}).ok());
  // This desktop holds posted work back too, so no event line is expected before this call.
  h.rec().desktop.run_pending();
  auto events = h.lines_with("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"event", "batch-warning"}, {"payload", {{"message", "Disk almost full."}}}}));
  EXPECT_EQ(events[1], json({{"event", "proxy-ready"}, {"payload", {{"kind", "window"}}}}));
}

}  // namespace
