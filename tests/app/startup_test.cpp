// Start-up of the main mode, driven through the test driver (real setup, recording platform).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <regex>

#include "core/app.h"
#include "app/boot.h"
#include "platform/ui_assets.h"
#include "recording_platform.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vltest::Driver;
using vltest::DriverOptions;


// Keeps the recorded order and drops the other kinds, such as tray, shortcut and dialog, so that a
// whole run can be compared with kShown and kHidden by plain vector equality.
std::vector<json> window_and_activation_acts(const Driver& driver) {
  std::vector<json> acts;
  for (auto& act : driver.platform_acts()) {
    std::string kind = act["platform"];
    if (kind == "window" || kind == "activation") acts.push_back(act);
  }
  return acts;
}

// The order is part of the expectation: the app becomes a regular one before its window is shown,
// then the window is unminimized and focused last.
const std::vector<json> kShown = {
    {{"platform", "activation"}, {"policy", "regular"}},
    {{"platform", "window"}, {"op", "show"}},
    {{"platform", "window"}, {"op", "unminimize"}},
    {{"platform", "window"}, {"op", "focus"}},
};
// Here the order is turned round: the window is hidden first, and only then does the app become an
// accessory.
const std::vector<json> kHidden = {
    {{"platform", "window"}, {"op", "hide"}},
    {{"platform", "activation"}, {"policy", "accessory"}},
};

TEST(Startup, StandardErrorLinesInOrderAndWindowShown) {
  Driver driver;
  ASSERT_TRUE(driver.fn("echo").ok);  // setup has finished once the driver answers
  // The driver is ended before its standard error is read, so the exact line count below covers
  // the whole run.
  EXPECT_EQ(driver.close_and_wait(), 0);
  auto lines = driver.err_lines();
  ASSERT_EQ(lines.size(), 2u) << driver.err();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("startup-native: run=\\d+ms"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("startup-native: panel=\\d+ms setup=\\d+ms process=\\d+ms")))
      << lines[1];
  EXPECT_EQ(window_and_activation_acts(driver), kShown);
  // The menu-bar item and the shortcut come after the window.
  auto acts = driver.platform_acts();
  // Guards the index acts.size() - 2, which would wrap round to a huge number with fewer than two
  // entries.
  ASSERT_GE(acts.size(), 2u);
  EXPECT_EQ(acts[acts.size() - 2],
            (json{{"platform", "tray"},
                  {"id", "velloran"},
                  {"tooltip", "Velloran"},
                  {"items", json::array({{{"id", "tray-open"}, {"label", "Open Velloran"}}})}}));
  EXPECT_EQ(acts.back(), (json{{"platform", "shortcut"}, {"accelerator", "Cmd+Option+A"}}));
}

TEST(Startup, MissingProbeProgramOnlyWritesItsReason) {
  // The driver itself is not inside an app bundle: the probe cannot be resolved, start-up goes on.
  DriverOptions options;
  options.exe = VL_TEST_DRIVER;
  Driver driver(options);
  ASSERT_TRUE(driver.fn("echo").ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
  auto lines = driver.err_lines();
  // One line more than in a normal start: the reason stands between the run line and the panel
  // line, and the window is still shown.
  ASSERT_EQ(lines.size(), 3u) << driver.err();
  EXPECT_THAT(lines[1], testing::StartsWith("Velloran: "));
  EXPECT_THAT(lines[2], testing::StartsWith("startup-native: panel="));
  EXPECT_EQ(window_and_activation_acts(driver), kShown);
}

TEST(Startup, PanelSettingsFileCases) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // none: no file
    bool enabled;
    bool custom_output;  // outputDir is <home>/ramps
  };
  // A missing file, and a file without the enabled key, both mean on. A folder set while the
  // service is off is still reported, so outputDir does not depend on enabled.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true, false},
      {"disabled", R"({"enabled":false})", false, false},
      {"output null", R"({"outputDir":null})", true, false},
      {"disabled with folder", R"({"enabled":false,"outputDir":"@HOME@/ramps"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string home = vltest::fresh_dir("settings-home");
    if (c.file) {
      // The home folder is new for each case, so the settings text carries a marker that is
      // replaced by the real path just before the file is written.
      vltest::place_file(vltest::app_support_dir(home) + "/premiere-panel-service-settings.json",
                         std::regex_replace(*c.file, std::regex("@HOME@"), home));
    }
    DriverOptions options;
    options.home = home;
    Driver driver(options);
    auto snapshot = driver.fn("runtime_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    const json& status = snapshot.value["panelStatus"];
    EXPECT_EQ(status["enabled"], c.enabled);
    // A wanted service runs; an unwanted one is only recorded.
    EXPECT_EQ(status["running"], c.enabled);
    // The port is a number only while the service runs; comparing the type test with c.enabled
    // covers both directions.
    EXPECT_EQ(status["port"].is_number_unsigned(), c.enabled);
    EXPECT_EQ(status["error"], nullptr);
    // Both a missing and a null outputDir fall back to Panel Ramps in the support folder.
    std::string output = c.custom_output ? home + "/ramps" : vltest::app_support_dir(home) + "/Panel Ramps";
    EXPECT_EQ(status["outputDir"], output);
    // A local folder is only named at start-up, never made.
    EXPECT_FALSE(vltest::file_exists(output));
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
}

// Settings saying the service is off, then damaged in any way: the next start keeps the loopback
// service off and says why once, in the status the page shows and on standard error; the damaged
// file is kept aside and a new one says off, so the start after that is off and quiet.
TEST(Startup, DamagedPanelSettingsKeepTheServiceOff) {
  // The damage is a function and not a text, because some cases put a folder, a pipe or a link at
  // the path instead of bytes.
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> damage;
    const char* reason;
  };
  // The inner lambda holds its own copy of the bytes, since the parameter is gone by the time the
  // damage is done in the loop.
  auto text = [](std::string bytes) { return [bytes](const std::string& path) { vltest::write_file(path, bytes); }; };
  // The first reason is for content that was read but refused, the second for something that is
  // not a regular file or is over the size limit.
  const char* kJson = "it is not valid settings JSON";
  const char* kFile = "it could not be read as a settings file";
  // Several cases come close to valid settings. The doubled key says false both times and is still
  // refused, the zeroed file has the 34 bytes of the healthy one, and the large file is
  // well-formed JSON whose size alone rules it out.
  const std::vector<Case> cases = {
      {"empty", text(""), kJson},
      {"cut short", text(R"({"enabled":fal)"), kJson},
      {"not JSON", text("enabled=false"), kJson},
      {"key twice", text(R"({"enabled":false,"enabled":false})"), kJson},
      {"trailing text", text(R"({"enabled":false} x)"), kJson},
      {"wrong type", text(R"({"enabled":"false"})"), kJson},
      {"not an object", text(R"([{"enabled":false}])"), kJson},
      {"not UTF-8", text("{\"enabled\":false,\"outputDir\":\"\xfe\"}"), kJson},
      {"zeroed", text(std::string(34, '\0')), kJson},
      {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, kFile},
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, kFile},
      {"dangling link", [](const std::string& path) { ASSERT_EQ(::symlink("/nonexistent/x.json", path.c_str()), 0); }, kFile},
      {"too large", text(R"({"enabled":false,"pad":")" + std::string(100 * 1024, 'x') + "\"}"), kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string home = vltest::fresh_dir("damaged-settings-home");
    const std::string support = vltest::app_support_dir(home);
    const std::string path = support + "/premiere-panel-service-settings.json";
    vltest::make_dirs(support);
    // The healthy file is written and then removed, because mkdir, mkfifo and symlink all fail
    // when the name is already taken.
    vltest::write_file(path, R"({"enabled":false,"outputDir":null})");
    ::unlink(path.c_str());
    c.damage(path);
    DriverOptions options;
    options.home = home;
    {
      // The block ends this driver before the second one starts on the same home, so the two never
      // run side by side.
      Driver driver(options);
      auto snapshot = driver.fn("runtime_snapshot");
      ASSERT_TRUE(snapshot.ok) << snapshot.error;
      const json& status = snapshot.value["panelStatus"];
      EXPECT_EQ(status["enabled"], false);
      EXPECT_EQ(status["running"], false);
      EXPECT_EQ(status["port"], nullptr);
      // Must stop the test here if it fails: turning a null into a std::string on the next line
      // would throw.
      ASSERT_TRUE(status["error"].is_string()) << status.dump();
      const std::string sentence = status["error"];
      // The pattern has to match the whole sentence, so its brackets and full stops are escaped.
      // The name of the kept file ends in eight digits, a hyphen and six digits, which vary from
      // run to run and are checked by shape only.
      EXPECT_TRUE(std::regex_match(sentence, std::regex("The Premiere panel service settings were damaged \\(" +
                                                        std::string(c.reason) +
                                                        "\\) and kept as premiere-panel-service-settings\\.json\\."
                                                        "damaged-\\d{8}-\\d{6}; the Premiere panel service stays off "
                                                        "until you switch it on\\.")))
          << sentence;
      // With the service off, this other file must not appear in the support folder.
      EXPECT_FALSE(vltest::file_exists(support + "/premiere-panel-service.json"));
      EXPECT_EQ(driver.close_and_wait(), 0);
      const std::vector<std::string> lines = driver.err_lines();
      // Standard error must hold the very sentence of the status, after the program's prefix, and
      // exactly once.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Velloran: " + sentence), 1) << driver.err();
    }
    // Whatever the damage was, the new file has these exact bytes. Reading it as a regular file
    // also shows that the folder, pipe or link has left the name.
    EXPECT_EQ(vltest::read_file(path), R"({"enabled":false,"outputDir":null})");
    size_t asides = 0;
    // rfind with position 0 tests for a prefix, and the true or false result is added as 1 or 0.
    // Exactly one such name means that the damaged entry was kept once.
    for (const auto& name : vltest::list_dir(support)) asides += name.rfind("premiere-panel-service-settings.json.damaged-", 0) == 0;
    EXPECT_EQ(asides, 1u);
    // The next start reads the new file: off, and nothing more to say.
    Driver again(options);
    auto snapshot = again.fn("runtime_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["panelStatus"]["running"], false);
    EXPECT_EQ(snapshot.value["panelStatus"]["error"], nullptr);
    EXPECT_EQ(again.close_and_wait(), 0);
    // The whole error output is searched, so the damage may not be mentioned in any wording that
    // uses this word.
    EXPECT_EQ(again.err().find("damaged"), std::string::npos) << again.err();
  }
}

TEST(Startup, HomeThatIsAFileStillStarts) {
  // Start-up only names the Panel Ramps folder; a home that cannot hold it is the ramp jobs' concern.
  std::string dir = vltest::fresh_dir("bad-home");
  std::string home = dir + "/file";
  // No folder can be made below a regular file, so a start-up that insisted on making one would
  // fail here.
  vltest::write_file(home, "x");
  DriverOptions options;
  options.home = home;
  Driver driver(options);
  auto snapshot = driver.fn("runtime_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.error;
  EXPECT_EQ(snapshot.value["panelStatus"]["outputDir"],
            home + "/Library/Application Support/com.dorwen.velloran.standalone/Panel Ramps");
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(Startup, HeadlessSwitchAndNearMisses) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
  };
  // The switch counts only as a whole argument with exact spelling, wherever it stands. An
  // argument that is not UTF-8 neither hides a later switch nor passes for one itself.
  const std::vector<Case> cases = {
      {{"--headless"}, true},
      {{"/footage/clip.mov", "--headless"}, true},
      {{"\xff\xfe", "--headless"}, true},
      {{"--Headless"}, false},
      {{"--headless=1"}, false},
      {{"--headless "}, false},
      {{"-headless"}, false},
      {{"\xff--headless"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.back());
    DriverOptions options;
    options.process_args = c.args;
    Driver driver(options);
    auto snapshot = driver.fn("runtime_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["headlessMode"], c.headless);
    // False even when start-up did show the window: the flag is set by a later tray or reopen
    // request, not by the first showing.
    EXPECT_EQ(snapshot.value["mainWindowShown"], false);
    EXPECT_EQ(window_and_activation_acts(driver), c.headless ? kHidden : kShown);
    EXPECT_EQ(driver.close_and_wait(), 0);
    auto lines = driver.err_lines();
    auto headless_line = std::find(lines.begin(), lines.end(), "Velloran: started headless by the Premiere panel");
    if (c.headless) {
      ASSERT_NE(headless_line, lines.end()) << driver.err();
      // Makes sure there is a line before this one, since the next check reads headless_line - 1.
      // The headless line must directly follow the panel timing.
      ASSERT_NE(headless_line, lines.begin());
      EXPECT_THAT(*(headless_line - 1), testing::StartsWith("startup-native: panel="));
    } else {
      EXPECT_EQ(headless_line, lines.end()) << driver.err();
    }
  }
}

TEST(Startup, TrayOpenShowsTheWindowOnlyForItsItem) {
  DriverOptions options;
  options.process_args = {"--headless"};
  Driver driver(options);
  // The id has to match exactly; a trailing space, another case, a shorter name and an empty id
  // are all accepted as calls but do nothing.
  for (const char* other : {"tray-open ", "Tray-open", "tray", ""}) {
    ASSERT_TRUE(driver.fn("tray_menu", {{"id", other}}).ok);
  }
  EXPECT_EQ(window_and_activation_acts(driver), kHidden);
  EXPECT_EQ(driver.fn("runtime_snapshot").value["mainWindowShown"], false);

  ASSERT_TRUE(driver.fn("tray_menu", {{"id", "tray-open"}}).ok);
  auto snapshot = driver.fn("runtime_snapshot").value;
  EXPECT_EQ(snapshot["mainWindowShown"], true);
  EXPECT_EQ(snapshot["headlessMode"], true);  // never cleared
  // The recording keeps every act since the start, so the hidden sequence of the headless start
  // comes first and the shown one follows it.
  std::vector<json> expected = kHidden;
  expected.insert(expected.end(), kShown.begin(), kShown.end());
  EXPECT_EQ(window_and_activation_acts(driver), expected);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(Startup, ReopenShowsTheWindowAndSetsTheFlag) {
  DriverOptions options;
  options.process_args = {"--headless"};
  Driver driver(options);
  ASSERT_TRUE(driver.fn("reopen").ok);
  EXPECT_EQ(driver.fn("runtime_snapshot").value["mainWindowShown"], true);
  // Reopening must give the same acts in the same order as the tray item: the headless start's,
  // then a full showing.
  std::vector<json> expected = kHidden;
  expected.insert(expected.end(), kShown.begin(), kShown.end());
  EXPECT_EQ(window_and_activation_acts(driver), expected);
}

TEST(Startup, ShortcutPressQueuesOneFitClipsCommand) {
  Driver driver;
  // A release without a press queues nothing. The later press and release together leave one
  // entry, so the command hangs on the press alone and one keystroke does not run it twice.
  ASSERT_TRUE(driver.fn("shortcut", {{"state", "released"}}).ok);
  EXPECT_EQ(driver.fn("panel_commands").value, json::array());
  ASSERT_TRUE(driver.fn("shortcut", {{"state", "pressed"}}).ok);
  ASSERT_TRUE(driver.fn("shortcut", {{"state", "released"}}).ok);
  auto queued = driver.fn("panel_commands");
  ASSERT_TRUE(queued.ok) << queued.error;
  ASSERT_EQ(queued.value.size(), 1u) << queued.value.dump();
  EXPECT_EQ(queued.value[0]["command"], "fit-clips");
  EXPECT_EQ(queued.value[0]["target"], "panel");
}

TEST(Startup, RunIdFromEntropyOrTheFixedFallback) {
  DriverOptions no_entropy;
  no_entropy.no_entropy = true;
  Driver fallback(no_entropy);
  // Without entropy the id is this constant, so every run in that state would share it; it is also
  // shorter than a normal id and cannot be mistaken for one.
  EXPECT_EQ(fallback.fn("runtime_snapshot").value["runId"], "session-00000000");

  Driver first, second;
  std::string a = first.fn("runtime_snapshot").value["runId"];
  std::string b = second.fn("runtime_snapshot").value["runId"];
  // A normal id is 32 lower-case hex digits, which is 128 bits. Two drivers are alive at once
  // here, so the ids must differ between processes and not merely between restarts.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{32}"))) << b;
  EXPECT_NE(a, b);
}

TEST(Startup, FreshStateSnapshot) {
  Driver driver;
  auto snapshot = driver.fn("runtime_snapshot");
  ASSERT_TRUE(snapshot.ok) << snapshot.error;
  // Folders and tools that are not set are null, while the working list is an empty array, so a
  // reader can loop over the list without a null check.
  EXPECT_EQ(snapshot.value["outputFolder"], nullptr);
  EXPECT_EQ(snapshot.value["watchFolder"], nullptr);
  EXPECT_EQ(snapshot.value["batchTools"], nullptr);
  EXPECT_EQ(snapshot.value["workingList"], json::array());
  EXPECT_EQ(snapshot.value["liveAnalysisWidth"], 1920);
  EXPECT_EQ(snapshot.value["quitRequested"], false);
}

// The driver's own protocol, which every later test relies on.
TEST(Driver, AnswersEventsDialogsAndErrors) {
  Driver driver;
  EXPECT_EQ(driver.fn("echo", {{"a", {1, "b"}}}).value, (json{{"a", {1, "b"}}}));
  EXPECT_EQ(driver.fn("no_such_fn").error, "unknown fn no_such_fn");
  EXPECT_EQ(driver.cmd("no_such_command").error, "command no_such_command not found");
  EXPECT_EQ(driver.cmd("plugin:dialog|nope").error, "command plugin:dialog|nope not found");
  // The name is far longer than an error text should repeat: the answer keeps its first 64
  // characters and puts an ellipsis in place of the other 99954.
  const std::string long_name(100018, 'z');
  EXPECT_EQ(driver.cmd(long_name).error, "command " + std::string(64, 'z') + "\u2026 not found");
  // Event names are checked against a known set, and the underscore alone makes this one unknown;
  // batch-state is accepted below.
  EXPECT_EQ(driver.fn("emit", {{"name", "batch_state"}}).error, "unknown event batch_state");

  // An event emitted before the wait is kept for it; each wait takes one.
  ASSERT_TRUE(driver.fn("emit", {{"name", "batch-state"}, {"payload", {{"n", 1}}}}).ok);
  ASSERT_TRUE(driver.fn("emit", {{"name", "batch-state"}, {"payload", {{"n", 2}}}}).ok);
  EXPECT_EQ(driver.wait_event("batch-state").value, (json{{"n", 1}}));
  EXPECT_EQ(driver.wait_event("batch-state").value, (json{{"n", 2}}));
  // Both events have been taken by the waits above, so this one runs into its limit of 50 ms.
  EXPECT_EQ(driver.wait_event("batch-state", 50).error, "timed out waiting for batch-state");
  // Taking an event with a wait does not remove it from this list, which still holds both in the
  // order they were sent.
  EXPECT_EQ(driver.events("batch-state"), (std::vector<json>{{{"n", 1}}, {{"n", 2}}}));

  // Native dialogs answer from the queue, then null (cancelled).
  ASSERT_TRUE(driver.fn("dialog_answers", {{"answers", {"/a/b", json::array({"/c", "/d"})}}}).ok);
  json options = {{"directory", true}, {"multiple", false}};
  // Open and save draw from one shared queue in call order: the open gets the text, the save gets
  // the array, and the next open finds the queue empty.
  EXPECT_EQ(driver.cmd("plugin:dialog|open", {{"options", options}}).value, "/a/b");
  EXPECT_EQ(driver.cmd("plugin:dialog|save", {{"options", {{"defaultPath", "x.xml"}}}}).value,
            json::array({"/c", "/d"}));
  EXPECT_EQ(driver.cmd("plugin:dialog|open", {{"options", options}}).value, nullptr);
  // They are rows of the command table: arguments that do not decode are refused before any
  // dialog opens.
  EXPECT_EQ(driver.cmd("plugin:dialog|message", {{"message", 5}}).error,
            "invalid args `message` for command `plugin:dialog|message`: expected a string, found 5");
  EXPECT_EQ(driver.cmd("plugin:dialog|open", {{"options", "folder"}}).error,
            "invalid args `options` for command `plugin:dialog|open`: expected an object, found \"folder\"");
  EXPECT_EQ(driver.cmd("plugin:dialog|message", {{"title", "Velloran"}, {"message", "Go on?"}, {"buttons", "OkCancel"}}).value,
            nullptr);
  auto acts = driver.platform_acts();
  EXPECT_NE(std::find(acts.begin(), acts.end(),
                      json{{"platform", "dialog"}, {"kind", "open"}, {"options", options}}),
            acts.end());
  std::vector<json> dialogs;
  for (const auto& act : acts) {
    if (act["platform"] == "dialog") dialogs.push_back(act);
  }
  ASSERT_EQ(dialogs.size(), 4u);  // two opens, a save and the message: none for the refused calls
  // The message dialog's arguments arrive at the top level of the call but are recorded under
  // options, so all kinds of dialog have the same shape in the recording.
  EXPECT_EQ(dialogs[3], (json{{"platform", "dialog"},
                              {"kind", "message"},
                              {"options", {{"title", "Velloran"}, {"message", "Go on?"}, {"buttons", "OkCancel"}}}}));

  EXPECT_EQ(driver.cmd("plugin:window|inner_size").value, (json{{"width", 1440}, {"height", 900}}));
  // The recording window remembers its size, so the next query must give these numbers in place of
  // the initial 1440 by 900.
  EXPECT_TRUE(driver.cmd("plugin:window|set_size", {{"width", 1200}, {"height", 800}}).ok);
  EXPECT_EQ(driver.cmd("plugin:window|inner_size").value, (json{{"width", 1200}, {"height", 800}}));

  // A line that is not JSON is answered, and the driver keeps going.
  driver.send_line("not json");
  // The echo must still get its own answer, although the answer to the broken line comes before
  // it.
  EXPECT_TRUE(driver.fn("echo").ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(Driver, EndOfInputWaitsForAnswersInFlight) {
  Driver driver;
  // Sent as a raw line so that the test does not wait for the answer. The input is closed at once
  // while this command still has up to 300 ms to run, and its answer must come out before the
  // driver exits with 0.
  driver.send_line(R"({"id":"late","cmd":"__wait_event","args":{"name":"never-sent","timeoutMs":300}})");
  EXPECT_EQ(driver.close_and_wait(), 0);
  auto answers = driver.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (json{{"id", "late"}, {"error", "timed out waiting for never-sent"}}));
}

// A test that kills its driver may still write to it (a clock pump, a late command): the write
// fails and the test goes on, where SIGPIPE used to end the whole test process.
TEST(Driver, WritesToAKilledDriverLeaveTheTestRunning) {
  Driver driver;
  ASSERT_TRUE(driver.fn("echo").ok);
  ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  // Waiting for the exit matters: until the process is gone its end of the pipe may be open, and a
  // write could still succeed. The status is not 0 because a signal ended it.
  ASSERT_NE(driver.wait_exit(), 0);
  // Each write reports the broken pipe (and the test process is still here to see it).
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(driver.send_line(std::string(70000, ' ')));
}

TEST(Driver, ShellCommandsThroughTheRealDispatcher) {
  Driver driver;
  EXPECT_EQ(driver.cmd("reveal_path", json::object()).error,
            "invalid args `path` for command `reveal_path`: the key is missing");
  // A fraction is refused while the arguments are decoded, so no timing line is written for it.
  // Only the start of the message is compared.
  auto fraction = driver.cmd("record_startup_timing",
                             {{"shellMs", 12.5}, {"settingsMs", 0}, {"reopenMs", 0}, {"firstRowsMs", 0}});
  EXPECT_THAT(fraction.error, testing::StartsWith("invalid args `shellMs` for command `record_startup_timing`: "));
  auto timing = driver.cmd("record_startup_timing",
                           {{"shellMs", 12}, {"settingsMs", 0}, {"reopenMs", 0}, {"firstRowsMs", 0}});
  ASSERT_TRUE(timing.ok) << timing.error;
  EXPECT_EQ(timing.value, nullptr);
  // Standard error reaches the test apart from the answer, so the line may come a little later and
  // is waited for instead of read at once.
  EXPECT_TRUE(driver.wait_err("startup-timing: shell=12 settings=0 reopen=0 first-rows=0 ms\n"));

  std::string outside = vltest::fresh_dir("outside") + "/take.mov";
  vltest::write_file(outside, "x");
  EXPECT_EQ(driver.cmd("reveal_path", {{"path", outside}}).error,
            "Output path is not part of the current working list or this job's generated media.");
  // The same path that was refused a moment ago is accepted once it is in the working list, so the
  // refusal came from the membership check and not from the file.
  ASSERT_TRUE(driver.fn("set_working_list", {{"files", {outside}}}).ok);
  auto revealed = driver.cmd("reveal_path", {{"path", outside}});
  ASSERT_TRUE(revealed.ok) << revealed.error;
  EXPECT_EQ(driver.close_and_wait(), 0);
  std::vector<json> reveals;
  for (auto& act : driver.platform_acts()) {
    if (act["platform"] == "reveal") reveals.push_back(act);
  }
  // Two calls but one act: the refused one never reached the file manager.
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0]["select"], true);
}

// The page-load hook, in process with the recording platform.
TEST(Boot, InjectsTheTimingAssignmentAndTheWrapper) {
  // The recorder is built on this writer and the app on the recorder's platform, so they are
  // declared in this order and destroyed in reverse.
  vl::recording::LineWriter lines;
  vl::recording::RecordingPlatform rec(lines, {});
  vl::App app;
  app.platform = rec.platform();
  rec.desktop.create_window({}, {});

  // The capture starts just before the call, so only the hook's own output is compared.
  testing::internal::CaptureStderr();
  vl::inject_frontend(app);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("startup-native: page-finished=\\d+ms\n"))) << err;
  std::smatch m;
  // Kept in a named string because the match results point into it; a temporary would be gone
  // before m is used below.
  std::string script = rec.desktop.last_script();
  ASSERT_TRUE(std::regex_search(script, m, std::regex("^globalThis\\.__VELLORAN_NATIVE_PAGE_MS__=(\\d+);")));
  // Everything after the matched assignment must be the boot script byte for byte, with nothing in
  // between. The assignment comes first, so the value is there when the script runs.
  EXPECT_EQ(script.substr(m[0].length()), std::string(vl::assets::boot_script()));
  // An empty boot script would let the comparison above pass without proving anything.
  EXPECT_FALSE(vl::assets::boot_script().empty());

  // From here on evaluating a script fails with this reason, which has to appear in the second
  // error line.
  rec.desktop.fail_evaluation("the web view is gone");
  testing::internal::CaptureStderr();
  vl::inject_frontend(app);
  err = testing::internal::GetCapturedStderr();
  auto err_lines = vltest::split_lines(err);
  // The timing line is written even when the injection fails, and the failure is reported after it
  // without ending the process.
  ASSERT_EQ(err_lines.size(), 2u) << err;
  EXPECT_THAT(err_lines[0], testing::StartsWith("startup-native: page-finished="));
  EXPECT_EQ(err_lines[1], "Velloran frontend injection failed: the web view is gone");
}

}  // namespace
