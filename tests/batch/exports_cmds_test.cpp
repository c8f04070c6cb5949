// flush_exports and retry_exports through the real dispatcher, over the least exports thread.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../app/call_harness.h"
#include "sessions/export_hand_off.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "sessions/exports_queue.h"

namespace {

using nlohmann::json;

// Returns a copy taken under the monitor's mutex, so the caller can read it after the lock is
// released while the exports thread goes on. It is empty until a first export has finished.
std::optional<vl::ExportRequest> last_finished(vl::RuntimeState& state) {
  std::lock_guard<std::mutex> lock(state.exports_monitor.mutex);
  return state.exports_monitor.last_finished;
}

// Having nothing to retry is not an error: the command succeeds with the value false, and neither
// command sends an event.
TEST(ExportCommands, FlushWithNothingQueuedIsTrueAndRetryWithNothingFinishedIsFalse) {
  vltest::CallHarness h;
  auto flushed = h.call("flush_exports", json::object());
  ASSERT_TRUE(flushed.ok) << flushed.text;
  EXPECT_EQ(flushed.value(), true);
  auto retried = h.call("retry_exports", json::object());
  ASSERT_TRUE(retried.ok) << retried.text;
  EXPECT_EQ(retried.value(), false);
  EXPECT_TRUE(h.lines_with("event").empty());
}

TEST(ExportCommands, FlushGivesUpAfter600SecondsOfABusyWriter) {
  vltest::CallHarness h;
  vl::ExportsMonitor& monitor = h.app.state->exports_monitor;
  {
    // The flag is raised by hand with no export behind it, so nothing will lower it and the flush
    // can only end by running out of time.
    std::lock_guard<std::mutex> lock(monitor.mutex);
    monitor.busy = true;
  }
  // The callback holds its own share of the slot, so the storage stays valid whenever the answer
  // comes. An empty optional means that no answer has arrived yet.
  auto slot = std::make_shared<std::optional<vltest::Answer>>();
  h.dispatcher->invoke("flush_exports", json::object(),
                       [slot](bool ok, const std::string& text) { *slot = vltest::Answer{ok, text}; });
  // The fake clock moves only when told: step it on until the flush answers. It may not answer
  // before 600 seconds have passed on it.
  int64_t advanced = 0;
  h.pump_until([&] {
    if (slot->has_value()) return true;
    // Steps of 10,000 ms reach the limit after 60 rounds. The short real sleep below gives the
    // waiting flush a chance to notice each step.
    h.rec().clock.advance(10'000);
    advanced += 10'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  });
  EXPECT_GE(advanced, 600'000);
  ASSERT_TRUE((*slot)->ok);
  // Giving up is reported as a successful call with the value false, not as a failed command.
  EXPECT_EQ((*slot)->value(), false);
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    monitor.busy = false;
  }
}

TEST(ExportCommands, RetryHandsTheLastRequestOverAgainWithALargerNumber) {
  vltest::CallHarness h;
  auto& state = *h.app.state;
  vl::snapshot_job_context(state.exports_monitor, h.app);
  vl::BatchSettings settings = vl::default_batch_settings();
  settings.xml_layout = "fullClips";
  vl::MomentResult row;
  row.file = "/f/a.mov";
  row.score = 0.5;
  {
    // The number is drawn and the request queued under one hold of the hand-off lock, so no other
    // holder of that lock can come between the two steps.
    std::lock_guard<std::mutex> hand_off(vl::export_queue_lock());
    vl::queue_exports(h.app.state, "/jobs/one", {row}, settings, vl::next_exports_seq(state.exports_monitor));
  }
  // A retry repeats the last finished request, so it must wait for this one. A failed export
  // counts as finished too, which is why a job folder that does not exist serves here.
  h.pump_until([&] { return last_finished(state).has_value(); });
  vl::ExportRequest first = *last_finished(state);
  EXPECT_EQ(first.job_folder, "/jobs/one");
  EXPECT_EQ(first.settings.xml_layout, "fullClips");

  std::vector<uint64_t> seqs;
  for (int i = 0; i < 2; ++i) {
    auto retried = h.call("retry_exports", json::object());
    ASSERT_TRUE(retried.ok) << retried.text;
    EXPECT_EQ(retried.value(), true);
    // The earlier request stays in last_finished until the next one ends, so only a larger number
    // shows that this retry is through. The second round compares with the first retry, not with
    // the original.
    const uint64_t before = seqs.empty() ? first.seq : seqs.back();
    h.pump_until([&] { return last_finished(state)->seq > before; });
    vl::ExportRequest again = *last_finished(state);
    ASSERT_EQ(again.rows.size(), 1u);
    EXPECT_EQ(again.rows[0].file, "/f/a.mov");
    EXPECT_EQ(again.rows[0].score, 0.5);
    EXPECT_EQ(again.job_folder, first.job_folder);
    EXPECT_EQ(again.settings, first.settings);
    seqs.push_back(again.seq);
  }
  EXPECT_LT(seqs[0], seqs[1]);
  auto flushed = h.call("flush_exports", json::object());
  EXPECT_EQ(flushed.value(), true);
  // Events may still be waiting on the desktop's queue after the flush; it is drained before they
  // are counted.
  h.pump_until([&] { return h.rec().desktop.run_pending() == 0; });
  size_t writing = 0, failed = 0;
  for (const auto& e : h.lines_with("event")) {
    if (e["event"] != "exports-state" || e["payload"]["root"] != "/jobs/one") continue;
    if (e["payload"]["state"] == "writing") ++writing;
    // The folder does not exist: each export fails with the sentence naming it.
    if (e["payload"]["state"] == "failed") {
      ++failed;
      EXPECT_EQ(e["payload"]["message"], "/jobs/one no longer exists");
    }
  }
  // One original export and two retries make three writing events. The failed ones are only held
  // to a minimum.
  EXPECT_EQ(writing, 3u);
  EXPECT_GE(failed, 1u);
}

TEST(ExportCommands, DriverReportsTheExportsState) {
  vltest::Driver driver;
  auto idle = driver.fn("exports_state");
  ASSERT_TRUE(idle.ok) << idle.error;
  EXPECT_EQ(idle.value, json::parse(R"({"waiting":false,"busy":false,"lastFinished":false})"));
  // What is set as "queued" is read back as "waiting" in the state.
  ASSERT_TRUE(driver.fn("set_exports_pending", {{"queued", true}, {"busy", true}}).ok);
  // The driver applies the change once its answer is out, so the state is read until it shows.
  const json pending = json::parse(R"({"waiting":true,"busy":true,"lastFinished":false})");
  EXPECT_TRUE(vltest::eventually([&] { return driver.fn("exports_state").value == pending; }))
      << driver.fn("exports_state").value.dump();
}

TEST(ExportHandOff, NumbersRiseAndRowsFollowTheClipMomentPairs) {
  vl::ExportsMonitor monitor;
  const uint64_t a = vl::next_exports_seq(monitor);
  const uint64_t b = vl::next_exports_seq(monitor);
  EXPECT_GT(b, a);
  monitor.last_seq = UINT64_C(1) << 60;  // far ahead of the clock: one more than the last
  EXPECT_EQ(vl::next_exports_seq(monitor), (UINT64_C(1) << 60) + 1);

  // The first pair has an empty label and finds b1 through "A"; the last pair names the same row
  // again and adds nothing. The pair for a.mov finds a1, whose own empty label also reads as "A".
  // No pair asks for a2, so it stays out, and the score of 1 confirms which row was taken.
  vl::MomentResult a1, a2, b1;
  a1.file = "/f/a.mov";
  a1.moment = "";
  a1.score = 1;
  a2.file = "/f/a.mov";
  a2.moment = "B";
  b1.file = "/f/b.mov";
  b1.moment = "A";
  // Pair order, an empty label read as "A", pairs without a row skipped, each pair once.
  auto rows = vl::export_request_rows({a1, a2, b1}, {{"/f/b.mov", ""}, {"/f/a.mov", "A"}, {"/f/c.mov", "A"}, {"/f/b.mov", "A"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file, "/f/b.mov");
  EXPECT_EQ(rows[1].file, "/f/a.mov");
  EXPECT_EQ(rows[1].score, 1.0);
}

}  // namespace
