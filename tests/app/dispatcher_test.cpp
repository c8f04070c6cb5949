/*
 * Drives the command table and the dispatcher through a CallHarness, checking where each command
 * runs, how its arguments are decoded or refused, and how its reply comes back. A call enters
 * through invoke or the harness's call, its body runs on the serial command thread or the blocking
 * pool, and its reply is delivered when the test's own thread pumps its queue. The concurrency
 * tests supply their own command rows, whose bodies report through globals. Those tests therefore
 * set the shared gate and any counters they reset before the first call, and declare the Gate
 * before the harness so that it outlives the bodies waiting on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/call_harness.h"
#include "app/command_table.h"
#include "app/decode.h"

namespace {

using nlohmann::json;
using vl::RunMode;
using vltest::Answer;
using vltest::CallHarness;

// The commands that do not run on the serial command thread: the ones that wait (on a probe,
// the network, a lock or the export worker) run on the blocking pool, and the native dialogs are
// started on the main loop. Which commands exist is the page's contract (contract_test.cpp).
const std::set<std::string> kAsyncCommands = {
    "recover_panel",      "start_batch",         "rerun_clip",          "reanalyze_clip",
    "reanalyze_clips",    "priority_rerun",      "flush_exports",       "rename_project",
    "reopen_session",     "relink_session",      "reopen_job_summary",  "save_session",
    "record_note",        "record_ground_truth", "capture_note_frame",  "import_xmeml",
    "check_original_proxies", "match_originals", "confirm_originals",   "get_proxy",
    "get_thumbnail",      "prefetch_proxies",    "send_feedback",       "send_feature_request",
    "send_problem_report"};
const std::set<std::string> kMainLoopCommands = {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message"};

// Sorts the table's names by run mode in one pass, then compares them with the two lists above.
// Moving a command to another mode, or adding an asynchronous one, fails here until the lists
// agree.
TEST(CommandTable, RunsEachCommandWhereItMust) {
  const auto& table = vl::command_table();
  std::set<std::string> names, async, main_loop;
  for (const auto& spec : table) {
    // insert reports false for a name already in the set, so a duplicate row is caught here
    // instead of silently merging with the first.
    EXPECT_TRUE(names.insert(spec.name).second) << "twice: " << spec.name;
    if (spec.run == RunMode::async) async.insert(spec.name);
    if (spec.run == RunMode::main_loop) main_loop.insert(spec.name);
    // A main-loop row has its own kind of body, and only it.
    EXPECT_EQ(spec.run == RunMode::main_loop, spec.main_loop_body != nullptr) << spec.name;
    if (spec.run == RunMode::main_loop) {
      EXPECT_EQ(spec.body, nullptr) << spec.name;
    }
  }
  // Both sides are sorted sets, so the order of rows in the table does not matter.
  EXPECT_EQ(async, kAsyncCommands);
  EXPECT_EQ(main_loop, kMainLoopCommands);
  // Synchronous commands are checked by number, not by name: 69 rows less 25 asynchronous and 3
  // main-loop ones leaves 41. Adding or removing a synchronous command means changing this number.
  EXPECT_EQ(table.size() - async.size() - main_loop.size(), 41u);  // the synchronous ones
}

// Lookup neither folds case nor trims, and a prefix is no match. For an unknown name invoke
// returns false at once but still queues a failure reply, so a caller waiting on its callback is
// answered too.
TEST(Dispatcher, NamesMatchExactly) {
  CallHarness h;
  for (std::string name : {"Reveal_path", "reveal_path ", " reveal_path", "reveal-path", "reveal_pat", "REVEAL_PATH",
                           "", "reveal_path\n"}) {
    // The callback writes here by reference, so each round must pump until the answer has arrived
    // before this variable goes out of scope.
    std::optional<Answer> answer;
    bool known = h.dispatcher->invoke(name, json::object(),
                                      [&](bool ok, const std::string& text) { answer = Answer{ok, text}; });
    EXPECT_FALSE(known) << name;
    // The reply must not be made from inside invoke; it may only arrive once the queue is pumped.
    EXPECT_FALSE(answer.has_value()) << "answered outside the main thread's queue";
    h.pump_until([&] { return answer.has_value(); });
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, "command " + name + " not found");
  }
  // A name of any length is quoted cut, never echoed whole.
  const std::string long_name = "reveal_path" + std::string(100007, 'x');
  std::optional<Answer> answer;
  EXPECT_FALSE(h.dispatcher->invoke(long_name, json::object(),
                                    [&](bool ok, const std::string& text) { answer = Answer{ok, text}; }));
  h.pump_until([&] { return answer.has_value(); });
  EXPECT_FALSE(answer->ok);
  // The cut keeps 64 characters, here the 11 of reveal_path and 53 of the x's, and an ellipsis
  // marks that more followed.
  EXPECT_EQ(answer->text, "command " + long_name.substr(0, 64) + "\u2026 not found");
}

// One call that must fail, with the exact reply text. That text comes from the decoder when it
// refuses the arguments, or from the command's own body when decoding succeeds.
struct DecodeCase {
  std::string command;
  json args;
  std::string error;
};

// Rows whose error is a plain sentence show that decoding passed and the body was reached: a count
// of 0 satisfies "at least 0", so pin_batch_engines goes on to say there is no active batch, while
// 2.0 is refused although its value is whole. Keys are checked in declared order: with shellMs "a"
// and settingsMs "b" the reply names shellMs, even though reopenMs and firstRowsMs are missing as
// well.
TEST(Dispatcher, DecodesDeclaredKeysInOrder) {
  // In the last two rows the limit of 40 applies to the value's JSON text, so the opening bracket
  // and quote use two places and 38 letters remain. The accented row has the same 38 although each
  // letter takes two bytes in UTF-8, which shows that the cut counts characters and cannot split
  // one.
  const std::vector<DecodeCase> cases = {
      // text
      {"reveal_path", json::object(), "invalid args `path` for command `reveal_path`: the key is missing"},
      {"reveal_path", {{"Path", "/x"}}, "invalid args `path` for command `reveal_path`: the key is missing"},
      {"reveal_path", {{"path", nullptr}},
       "invalid args `path` for command `reveal_path`: expected a string, found null"},
      {"reveal_path", {{"path", 5}}, "invalid args `path` for command `reveal_path`: expected a string, found 5"},
      {"reveal_path", nullptr, "invalid args `path` for command `reveal_path`: the key is missing"},
      // arguments that are not an object
      {"reveal_path", json::array({"/x"}),
       "invalid args `path` for command `reveal_path`: expected a value, found raw data"},
      {"reveal_path", "/x", "invalid args `path` for command `reveal_path`: expected a value, found raw data"},
      {"clear_project_cache", "raw",
       "invalid args `kind` for command `clear_project_cache`: expected a value, found raw data"},
      // count: fractions, negatives and text refused; the first failing key is reported
      {"record_startup_timing", {{"shellMs", 12.5}, {"settingsMs", 0}, {"reopenMs", 0}, {"firstRowsMs", 0}},
       "invalid args `shellMs` for command `record_startup_timing`: expected a whole number of at least 0, found "
       "12.5"},
      {"record_startup_timing", {{"shellMs", -1}, {"settingsMs", 0}, {"reopenMs", 0}, {"firstRowsMs", 0}},
       "invalid args `shellMs` for command `record_startup_timing`: expected a whole number of at least 0, found -1"},
      {"record_startup_timing", {{"shellMs", "a"}, {"settingsMs", "b"}},
       "invalid args `shellMs` for command `record_startup_timing`: expected a whole number of at least 0, found "
       "\"a\""},
      {"record_startup_timing", {{"shellMs", 12}, {"reopenMs", 0}, {"firstRowsMs", 0}},
       "invalid args `settingsMs` for command `record_startup_timing`: the key is missing"},
      {"pin_batch_engines", {{"count", 0}}, "There is no active batch to pin."},
      {"pin_batch_engines", {{"count", 2.0}},
       "invalid args `count` for command `pin_batch_engines`: expected a whole number of at least 0, found 2.0"},
      {"save_session", {{"outputDir", "/o"}, {"snapshot", 1}, {"saveSeq", 1.5}},
       "invalid args `saveSeq` for command `save_session`: expected a whole number of at least 0, found 1.5"},
      // boolean
      {"set_preview_playing", {{"playing", "yes"}},
       "invalid args `playing` for command `set_preview_playing`: expected true or false, found \"yes\""},
      {"set_preview_playing", {{"playing", 1}},
       "invalid args `playing` for command `set_preview_playing`: expected true or false, found 1"},
      {"record_ladybug_action", {{"action", "opened"}, {"extra", "ignored"}},
       "invalid args `action` for command `record_ladybug_action`: expected a recent action name or an object with "
       "one key, that name, whose value is null, found \"opened\""},
      // list of text
      {"working_list_membership", {{"files", json::array({"a", 1})}},
       "invalid args `files` for command `working_list_membership`: expected a list of strings, found [\"a\",1]"},
      {"working_list_membership", {{"files", "a"}},
       "invalid args `files` for command `working_list_membership`: expected a list of strings, found \"a\""},
      {"reanalyze_clips", {{"files", json::array()}, {"settings", json::object()}}, "No clips were supplied for re-analysis."},
      // number: integers are numbers too
      {"capture_note_frame", {{"outputDir", "/o"}, {"sourcePath", "/s"}, {"atSeconds", "1"}},
       "invalid args `atSeconds` for command `capture_note_frame`: expected a number, found \"1\""},
      {"capture_note_frame", {{"outputDir", "/o"}, {"sourcePath", "/s"}, {"atSeconds", 1}},
       "A part of Velloran is missing or damaged. Reinstall Velloran to fix it."},
      // optional text and boolean: absent and null both mean absent
      {"import_xmeml", {{"path", "p"}, {"outputDir", nullptr}}, "XML import no longer exists."},
      {"import_xmeml", {{"path", "p"}}, "XML import no longer exists."},
      {"configure_panel_service", {{"enabled", true}, {"outputDir", 3}},
       "invalid args `outputDir` for command `configure_panel_service`: expected a string, found 3"},
      {"reopen_session", {{"path", "/p"}, {"merge", "no"}},
       "invalid args `merge` for command `reopen_session`: expected true or false, found \"no\""},
      // any JSON: null is a value, a missing key is not
      {"save_session", {{"outputDir", "/o"}, {"snapshot", nullptr}}, "No output folder for this session."},
      {"record_note", {{"outputDir", "/o"}}, "invalid args `entry` for command `record_note`: the key is missing"},
      // records checked for shape
      // the dispatcher lets a list through; the start's own settings reader refuses it
      {"start_batch", {{"paths", json::array()}, {"settings", json::array()}, {"updateOnly", nullptr}},
       "invalid args `settings` for command `start_batch`: invalid type: sequence, expected struct BatchSettings"},
      {"start_batch", {{"paths", json::array()}, {"settings", "fast"}},
       "invalid args `settings` for command `start_batch`: expected an object, found \"fast\""},
      {"start_batch", {{"paths", json::array()}, {"settings", nullptr}},
       "invalid args `settings` for command `start_batch`: expected an object, found null"},
      {"rerun_clip", {{"file", "f"}, {"moment", "A"}, {"pick", 3}, {"settings", json::object()}},
       "invalid args `pick` for command `rerun_clip`: expected an object, found 3"},
      {"send_feedback", {{"input", json::array()}},
       "invalid args `input` for command `send_feedback`: expected an object, found []"},
      {"confirm_originals", {{"outputDir", "/o"}, {"rows", json::array({1})}, {"settings", json::object()}},
       "invalid args `rows` for command `confirm_originals`: expected a list of objects, found [1]"},
      {"prefetch_proxies", {{"targets", json::array({json::array({"s", 1})})}, {"requestId", 4}},
       "invalid args `targets` for command `prefetch_proxies`: expected a list of [path, start, span], found "
       "[[\"s\",1]]"},
      {"prefetch_proxies", {{"targets", json::array({json::array({5, 1, 2})})}, {"requestId", 4}},
       "invalid args `targets` for command `prefetch_proxies`: expected a list of [path, start, span], found "
       "[[5,1,2]]"},
      {"prefetch_proxies", {{"targets", json::array()}, {"requestId", 4.5}},
       "invalid args `requestId` for command `prefetch_proxies`: expected a whole number of at least 0, found 4.5"},
      {"prefetch_proxies", {{"targets", json::array()}, {"requestId", 4}, {"fullTargets", json::object()}},
       "invalid args `fullTargets` for command `prefetch_proxies`: expected a list of [path, duration], found {}"},
      {"prefetch_proxies", {{"targets", json::array()}, {"requestId", 4}, {"fullTargets", json::array({json::array({"s", "60"})})}},
       "invalid args `fullTargets` for command `prefetch_proxies`: expected a list of [path, duration], found "
       "[[\"s\",\"60\"]]"},
      {"get_proxy", {{"sourcePath", "s"}, {"kind", "k"}, {"quality", "q"}, {"window", json::array({1.5, 2})}},
       "Preview source no longer exists."},
      {"get_proxy", {{"sourcePath", "s"}, {"kind", "k"}, {"quality", "q"}, {"window", json::array({1})}},
       "invalid args `window` for command `get_proxy`: expected two numbers, found [1]"},
      {"record_ladybug_action", {{"action", {{"BATCH_STOPPED", 1}}}},
       "invalid args `action` for command `record_ladybug_action`: expected a recent action name or an object with "
       "one key, that name, whose value is null, found {\"BATCH_STOPPED\":1}"},
      {"record_ladybug_action", {{"action", "BATCH_PAUSED"}},
       "invalid args `action` for command `record_ladybug_action`: expected a recent action name or an object with "
       "one key, that name, whose value is null, found \"BATCH_PAUSED\""},
      {"record_ladybug_action", {{"action", {{"a", 1}, {"b", 2}}}},
       "invalid args `action` for command `record_ladybug_action`: expected a recent action name or an object with "
       "one key, that name, whose value is null, found {\"a\":1,\"b\":2}"},
      // the found value is cut to its first 40 characters
      {"reveal_path", {{"path", json::array({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})}},
       "invalid args `path` for command `reveal_path`: expected a string, found [\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"reveal_path", {{"path", json::array({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})}},
       "invalid args `path` for command `reveal_path`: expected a string, found [\""
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9"},
  };
  // One harness serves every row, so a refused call must also leave the dispatcher fit for the
  // next one.
  CallHarness h;
  for (const auto& c : cases) {
    Answer a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.text, c.error) << c.args.dump();
  }
  // A command without declared keys takes any argument value, raw data and null included.
  for (const json& raw : {json("raw"), json(nullptr)}) {
    // A refusal names the first declared key. With no key declared there is nothing to check the
    // value against, so the same raw text and null that reveal_path refuses are accepted here.
    Answer a = h.call("project_cache_status", raw);
    EXPECT_TRUE(a.ok) << a.text;
  }
}

TEST(Dispatcher, CommandsThatTakeStateNeedIt) {
  CallHarness h;
  // Cleared after the harness is built and before any call, so each command below meets the
  // missing state at call time.
  h.app.state = nullptr;
  // A missing state is worded like a bad argument, with `state` in the place of the key.
  EXPECT_EQ(h.call("pause_batch", json::object()).text,
            "invalid args `state` for command `pause_batch`: the runtime state is not registered");
  // The state comes before the keys.
  EXPECT_EQ(h.call("reveal_path", json::object()).text,
            "invalid args `state` for command `reveal_path`: the runtime state is not registered");
  // A command without state runs.
  EXPECT_TRUE(h.call("support_contact", json::object()).ok);
}

// A gate that bodies wait on and the test opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m and never set back to false, so a body that arrives after release passes straight
  // through. The pool test needs this for the bodies that start late.
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(m);
    // The predicate covers both a spurious wake-up and a release that happened before this wait
    // began.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      // Changing the flag under the lock keeps a waiter from reading false and then missing the
      // notification. The inner scope drops the lock first, so woken threads need not queue behind
      // the notifier.
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    // Several bodies can wait on one gate, so waking a single one would leave the others blocked.
    cv.notify_all();
  }
};

// Bodies receive only the app and the decoded arguments, so the gate reaches them through this
// global. It is read on other threads without a lock and must therefore be set before the first
// call that uses it.
Gate* g_gate = nullptr;

// Holds its thread until the test releases the gate. The reply carries the value as JSON text,
// which is why the tests expect "slow" with its quotes.
vl::Outcome waits_for_gate(vl::App&, const vl::CallArgs&) {
  g_gate->wait();
  return vl::Outcome::value_of("slow");
}
vl::Outcome answers_at_once(vl::App&, const vl::CallArgs&) { return vl::Outcome::value_of("quick"); }

// The order is forced, not left to timing: the slow body cannot return until the quick one's reply
// has been delivered and has opened the gate. If asynchronous bodies ran one at a time, the slow
// one would block the quick one and neither would answer.
TEST(Dispatcher, AsyncCommandsAnswerInCompletionOrder) {
  Gate gate;
  g_gate = &gate;
  CallHarness h({{"slow_task", RunMode::async, false, {}, "test", waits_for_gate},
                 {"quick_task", RunMode::async, false, {}, "test", answers_at_once}});
  // Needs no lock, because replies run on the thread that pumps and not on the pool's threads.
  std::vector<std::string> order;
  h.dispatcher->invoke("slow_task", json::object(), [&](bool ok, const std::string& text) {
    EXPECT_TRUE(ok);
    order.push_back(text);
  });
  // The quick task answers while the slow one still runs; its answer opens the slow one's gate.
  h.dispatcher->invoke("quick_task", json::object(), [&](bool ok, const std::string& text) {
    EXPECT_TRUE(ok);
    order.push_back(text);
    gate.release();
  });
  h.pump_until([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<std::string>{"\"quick\"", "\"slow\""}));
}

// The number of records_step bodies running now, and the highest number seen at once. The first
// returns to zero by itself as bodies leave; only the second needs a reset.
std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};
// Guards g_seen and g_threads while bodies run. The test clears them before its harness exists and
// reads them after the last reply, so it takes no lock.
std::mutex g_seen_mutex;
std::vector<uint64_t> g_seen;
std::set<std::thread::id> g_threads;

// Records how many bodies overlap, in what order the values of n arrive and on which threads, then
// answers with n so that the replies can be matched to the calls.
vl::Outcome records_step(vl::App&, const vl::CallArgs& args) {
  int now = ++g_inside;
  int most = g_most_inside.load();
  // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once this
  // value is stored or another thread has stored one at least as high: with now at 2 and most
  // reloaded as 3, it stops.
  while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
  }
  // Lingers while counted as inside, to give any overlapping call a chance to show in the maximum.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> l(g_seen_mutex);
    g_seen.push_back(args.count("n"));
    g_threads.insert(std::this_thread::get_id());
  }
  --g_inside;
  return vl::Outcome::value_of(args.count("n"));
}

// Blocks the command thread with one held call, queues 40 steps behind it, and shows that a pool
// command still answers. Opening the gate then lets the queue drain, and its order, overlap and
// thread are checked.
TEST(Dispatcher, SyncCommandsRunOneAtATimeInArrivalOrderOffTheMainThread) {
  g_seen.clear();
  g_threads.clear();
  g_most_inside = 0;
  Gate gate;
  g_gate = &gate;
  CallHarness h({{"step", RunMode::sync, false, {{"n", vl::ArgKind::count}}, "test", records_step},
                 {"hold", RunMode::sync, false, {}, "test", waits_for_gate},
                 {"quick_task", RunMode::async, false, {}, "test", answers_at_once}});
  std::vector<std::string> replies;
  auto keep = [&](bool, const std::string& text) { replies.push_back(text); };
  // A slow synchronous command holds the command thread, not the caller or asynchronous work.
  h.dispatcher->invoke("hold", json::object(), keep);
  // These calls must return while the command thread is still held; if invoke waited for the body,
  // the test would never reach the release.
  for (int n = 0; n < 40; ++n) h.dispatcher->invoke("step", {{"n", n}}, keep);
  std::optional<std::string> quick;
  h.dispatcher->invoke("quick_task", json::object(), [&](bool, const std::string& text) { quick = text; });
  h.pump_until([&] { return quick.has_value(); });
  // The gate is still shut, so neither the held call nor any step queued behind it can have
  // answered yet.
  EXPECT_TRUE(replies.empty());
  gate.release();
  // The held call and the 40 steps make 41 replies.
  h.pump_until([&] { return replies.size() == 41; });
  std::vector<std::string> expected{"\"slow\""};
  std::vector<uint64_t> steps;
  for (uint64_t n = 0; n < 40; ++n) {
    // Numbers come back as bare JSON, 0 to 39, without the quotes that a text value has.
    expected.push_back(std::to_string(n));
    steps.push_back(n);
  }
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(g_seen, steps);
  EXPECT_EQ(g_most_inside.load(), 1);
  EXPECT_EQ(g_threads.size(), 1u);
  // This thread made the calls and pumps the replies, and no step may have run on it.
  EXPECT_EQ(g_threads.count(std::this_thread::get_id()), 0u);
}

vl::Outcome throws_runtime_error(vl::App&, const vl::CallArgs&) { throw std::runtime_error("disk vanished"); }
// An int is not a std::exception and has no message to quote, so its reply ends in "unknown
// error".
vl::Outcome throws_other(vl::App&, const vl::CallArgs&) { throw 42; }
vl::Outcome fails_plainly(vl::App&, const vl::CallArgs&) { return vl::Outcome::fail("Project folder is busy."); }

// An exception becomes a failed reply naming the command, from the serial thread and the pool
// alike, while a sentence returned through fail is passed on unchanged.
TEST(Dispatcher, FailingBodiesAnswerOneSentence) {
  CallHarness h({{"boom", RunMode::sync, false, {}, "test", throws_runtime_error},
                 {"boom_async", RunMode::async, false, {}, "test", throws_runtime_error},
                 {"odd", RunMode::sync, false, {}, "test", throws_other},
                 {"refuse", RunMode::async, false, {}, "test", fails_plainly},
                 {"quick_task", RunMode::sync, false, {}, "test", answers_at_once}});
  struct Case {
    std::string cmd;
    bool ok;
    std::string text;
  };
  // The order matters: quick_task comes last, so it runs on the same command thread after boom and
  // odd have thrown there.
  for (const Case& c : std::vector<Case>{
           {"boom", false, "Velloran could not finish boom: disk vanished"},
           {"boom_async", false, "Velloran could not finish boom_async: disk vanished"},
           {"odd", false, "Velloran could not finish odd: unknown error"},
           {"refuse", false, "Project folder is busy."},
           // the command thread survives a throwing body
           {"quick_task", true, "\"quick\""},
       }) {
    Answer a = h.call(c.cmd, json::object());
    EXPECT_EQ(a.ok, c.ok) << c.cmd;
    EXPECT_EQ(a.text, c.text);
  }
}

std::atomic<int> g_pool_inside{0};
std::atomic<int> g_pool_most{0};
// Counts every body that has started and, unlike g_pool_inside, is not lowered when one leaves.
std::atomic<int> g_pool_entered{0};

// Counts itself in and then parks at the gate, so running bodies pile up until the pool starts no
// more.
vl::Outcome pool_body(vl::App&, const vl::CallArgs&) {
  int now = ++g_pool_inside;
  int most = g_pool_most.load();
  while (now > most && !g_pool_most.compare_exchange_weak(most, now)) {
  }
  // Raised after the maximum is updated, so once the test sees 64 entries, those 64 bodies have
  // already been recorded in it.
  ++g_pool_entered;
  g_gate->wait();
  --g_pool_inside;
  return vl::Outcome::null();
}

// With 70 calls and a limit of 64, six must wait in the queue until the gate opens. They then
// start, find the gate open and finish, which brings both totals to 70.
TEST(Dispatcher, PoolRunsAtMost64AndQueuesTheRest) {
  Gate gate;
  g_gate = &gate;
  g_pool_most = 0;
  g_pool_entered = 0;
  CallHarness h({{"wait", RunMode::async, false, {}, "test", pool_body}});
  int answered = 0;
  // Adding ok counts successes only, so a failed reply would keep the total from reaching 70.
  for (int i = 0; i < 70; ++i)
    h.dispatcher->invoke("wait", json::object(), [&](bool ok, const std::string&) { answered += ok; });
  // No body can leave while the gate is shut, so 64 entries mean 64 running together. This shows
  // that the limit is reached; the check on the maximum below shows that it is not passed.
  h.pump_until([&] { return g_pool_entered.load() >= 64; });
  gate.release();
  h.pump_until([&] { return answered == 70; });
  EXPECT_EQ(answered, 70);
  EXPECT_LE(g_pool_most.load(), 64);
  EXPECT_EQ(g_pool_entered.load(), 70);
}

// Entered and left counts for each kind of body. They match only when every body that started has
// also finished.
std::atomic<int> g_sync_entered{0};
std::atomic<int> g_sync_left{0};
std::atomic<int> g_async_entered{0};
std::atomic<int> g_async_left{0};

vl::Outcome counted_hold(vl::App& app, const vl::CallArgs& args) {
  ++g_sync_entered;
  vl::Outcome outcome = waits_for_gate(app, args);
  // Reached only after the gate has opened, so a body abandoned in mid-wait would leave the two
  // counts unequal.
  ++g_sync_left;
  return outcome;
}

vl::Outcome counted_wait(vl::App& app, const vl::CallArgs& args) {
  ++g_async_entered;
  vl::Outcome outcome = waits_for_gate(app, args);
  ++g_async_left;
  return outcome;
}

// The dispatcher goes while one synchronous body waits with two more queued behind it and three
// asynchronous bodies wait on the pool: it waits for every body that started (none outlives it),
// drops the calls that had not, and keeps no reply of any call.
TEST(Dispatcher, StopsWithWorkStillQueued) {
  Gate gate;
  g_gate = &gate;
  // Held by pointer so that the test picks the moment of destruction and can check the counters
  // and the token afterwards.
  auto h = std::make_unique<CallHarness>(std::vector<vl::CommandSpec>{
      {"hold", RunMode::sync, false, {}, "test", counted_hold},
      {"wait", RunMode::async, false, {}, "test", counted_wait}});
  auto token = std::make_shared<int>(0);  // held by every reply
  // Each copy of this callback holds its own share of the token, so a copy kept anywhere shows up
  // in the use count.
  auto reply = [token](bool, const std::string&) {};
  for (int i = 0; i < 3; ++i) h->dispatcher->invoke("hold", json::object(), reply);
  for (int i = 0; i < 3; ++i) h->dispatcher->invoke("wait", json::object(), reply);
  std::atomic<bool> spawned{false};
  // Goes onto the same pool behind the three waits, so its flag tells the test when they have been
  // started.
  h->dispatcher->spawn_blocking([&] { spawned = true; });
  h->pump_until([&] { return spawned.load(); });
  // Another thread has to open the gate, because the reset below blocks this one until the waiting
  // bodies return.
  std::thread opener([&] { gate.release(); });
  h.reset();
  opener.join();
  // The pool takes its work in order: the three waits had started before the spawned work ran.
  EXPECT_EQ(g_async_entered.load(), 3);
  EXPECT_EQ(g_async_left.load(), 3);
  // How many of the three held calls started depends on when the stop overtakes the queue, so the
  // two counts are compared with each other and not with a fixed number.
  EXPECT_EQ(g_sync_left.load(), g_sync_entered.load());
  EXPECT_EQ(token.use_count(), 2) << "a dropped or answered call kept its reply";  // token and reply
}

}  // namespace
