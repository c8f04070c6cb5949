// The panel-service settings commands and the panel recovery request, through the test driver
// (start-up runs the real service).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "jobfiles/digest.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// Works from the home path alone, so tests can also prepare files here before a driver starts.
std::string support_of(const std::string& home) {
  return home + "/Library/Application Support/com.dorwen.velloran.standalone";
}

// Keeps what was asked for, the switch and the folder, and stays when the service is off.
std::string settings_file(const std::string& home) {
  return support_of(home) + "/premiere-panel-service-settings.json";
}

// Present while the service runs and removed when it is switched off. Several tests put a folder
// under this name to make a start fail.
std::string discovery_file(const std::string& home) { return support_of(home) + "/premiere-panel-service.json"; }

// Without a folder the command gets null. That null is what the settings file stores, while the
// status reports the default Panel Ramps folder in its place.
vltest::DriverAnswer configure(vltest::Driver& driver, bool enabled, const json& output_dir = nullptr) {
  return driver.cmd("configure_panel_service", {{"enabled", enabled}, {"outputDir", output_dir}});
}

TEST(ConfigurePanelService, SwitchingOffWritesTheFileRemovesDiscoveryAndStops) {
  vltest::Driver driver;
  auto on = configure(driver, true);
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(on.value["running"], true);
  ASSERT_TRUE(vltest::file_exists(discovery_file(driver.home())));

  auto off = configure(driver, false);
  ASSERT_TRUE(off.ok) << off.error;
  // Compared as text, so the order of the members and the compact form are checked too.
  EXPECT_EQ(vltest::read_file(settings_file(driver.home())), R"({"enabled":false,"outputDir":null})");
  EXPECT_FALSE(vltest::file_exists(discovery_file(driver.home())));
  // Every member is compared. Port and discovery file go back to null, and outputDir shows the
  // default folder although the file stores null.
  EXPECT_EQ(off.value, (json{{"enabled", false},
                             {"running", false},
                             {"port", nullptr},
                             {"discoveryFile", nullptr},
                             {"outputDir", support_of(driver.home()) + "/Panel Ramps"},
                             {"connected", false},
                             {"error", nullptr}}));
  // Nothing but the settings file is left in the folder (no temporary files).
  EXPECT_EQ(vltest::list_dir(support_of(driver.home())),
            (std::vector<std::string>{"diagnostics", "premiere-panel-service-settings.json"}));
  // Asking for the status gives the same object as the command's own answer.
  EXPECT_EQ(driver.cmd("panel_service_status").value, off.value);
}

TEST(ConfigurePanelService, SwitchingOnTwiceKeepsThePort) {
  vltest::Driver driver;
  auto first = configure(driver, true);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(first.value["port"].is_number_unsigned());
  // Holds the whole text of the discovery file, not only the token. Finding it unchanged later
  // shows the service was not started anew.
  const std::string token = vltest::read_file(discovery_file(driver.home()));
  EXPECT_EQ(first.value["discoveryFile"], discovery_file(driver.home()));
  EXPECT_EQ(first.value["error"], nullptr);
  std::string folder = vltest::fresh_dir("panel-out");
  // Only the folder differs from the first call. The running service takes it over and keeps its
  // port, so a panel that has read the discovery file stays connected to the right place.
  auto second = configure(driver, true, folder);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.value["port"], first.value["port"]);
  EXPECT_EQ(vltest::read_file(discovery_file(driver.home())), token);
  EXPECT_EQ(second.value["running"], true);
  EXPECT_EQ(second.value["outputDir"], folder);
  EXPECT_EQ(vltest::read_file(settings_file(driver.home())), json({{"enabled", true}, {"outputDir", folder}}).dump());

  // After switching off, switching on starts a new service with a new token.
  ASSERT_TRUE(configure(driver, false).ok);
  EXPECT_EQ(configure(driver, true).value["running"], true);
  EXPECT_NE(vltest::read_file(discovery_file(driver.home())), token);
}

TEST(ConfigurePanelService, RefusedFoldersLeaveTheSettingsFileUntouched) {
  vltest::Driver driver;
  // Switching off first gives the settings file a known text. A refused call that still wrote
  // enabled as true would change it.
  ASSERT_TRUE(configure(driver, false).ok);
  const std::string before = vltest::read_file(settings_file(driver.home()));
  std::string dir = vltest::fresh_dir("panel-refused");
  vltest::write_file(dir + "/file.mov", "x");
  struct Case {
    json output_dir;
    std::string error;
  };
  // An empty string counts as a missing folder, unlike null, which means the default. In the last
  // case the message quotes the first 40 characters of the argument as JSON text, opening quote
  // included.
  const std::vector<Case> cases = {
      {dir + "/file.mov", "Panel output folder is not a folder."},
      {dir + "/missing", "Panel output folder no longer exists."},
      {"", "Panel output folder no longer exists."},
      // A NUL byte never reaches the folder checks: the argument itself is refused.
      {dir + std::string(1, '\0') + "x",
       "invalid args `outputDir` for command `configure_panel_service`: expected a string without NUL characters, "
       "found " + json(dir + std::string(1, '\0') + "x").dump().substr(0, 40)},
  };
  for (const auto& c : cases) {
    auto answer = configure(driver, true, c.output_dir);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
    // The folder is checked before anything is saved, so a refusal loses neither the old folder
    // nor the old switch.
    EXPECT_EQ(vltest::read_file(settings_file(driver.home())), before);
  }
}

TEST(ConfigurePanelService, TheGivenFolderIsStoredResolved) {
  vltest::Driver driver;
  std::string dir = vltest::fresh_dir("panel-resolved");
  ::mkdir((dir + "/Ramps").c_str(), 0755);
  ASSERT_EQ(::symlink((dir + "/Ramps").c_str(), (dir + "/link").c_str()), 0);
  // The path goes through the link and ends in a slash; what is stored is the plain path of the
  // target. The folder is resolved even though the service is being switched off.
  auto answer = configure(driver, false, dir + "/link/");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["outputDir"], dir + "/Ramps");
  EXPECT_EQ(vltest::read_file(settings_file(driver.home())), json({{"enabled", false}, {"outputDir", dir + "/Ramps"}}).dump());
}

TEST(ConfigurePanelService, AFailedStartAnswersItsErrorAfterSavingTheSettings) {
  vltest::Driver driver;
  // Switching off removes the discovery file, which frees its name for the folder made next.
  ASSERT_TRUE(configure(driver, false).ok);
  // A folder where the discovery file goes: the start cannot publish it.
  ASSERT_EQ(::mkdir(discovery_file(driver.home()).c_str(), 0700), 0);
  auto answer = configure(driver, true);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Is a directory");
  // The settings are written before the start is tried, so the file says enabled although the
  // service is not running.
  EXPECT_EQ(vltest::read_file(settings_file(driver.home())), R"({"enabled":true,"outputDir":null})");
  // The temporary file holding the token is gone again.
  EXPECT_FALSE(vltest::file_exists(discovery_file(driver.home()) + ".tmp"));
  // Being wanted and running are separate: the failed start must not be reported as a running
  // service.
  EXPECT_EQ(driver.cmd("panel_service_status").value["running"], false);
}

TEST(ConfigurePanelService, ASettingsFileThatCannotBeReplacedStopsBeforeTheService) {
  vltest::Driver driver;
  auto started = configure(driver, true);
  ASSERT_TRUE(started.ok);
  // Something that is not a file stands where the settings file goes.
  ::unlink(settings_file(driver.home()).c_str());
  // The unlink above has to come first, as mkdir fails on a name that is taken.
  ASSERT_EQ(::mkdir(settings_file(driver.home()).c_str(), 0700), 0);
  // A file inside keeps the folder from being removed as an empty one, so the settings file cannot
  // take its place.
  vltest::write_file(settings_file(driver.home()) + "/keep", "x");
  auto answer = configure(driver, false);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Is a directory");
  // The service runs on as it was.
  auto status = driver.cmd("panel_service_status").value;
  // Saving comes before stopping. As the save failed, the service keeps its port and its discovery
  // file.
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], started.value["port"]);
  EXPECT_TRUE(vltest::file_exists(discovery_file(driver.home())));
  // The three are the diagnostics folder, the discovery file and the folder in place of the
  // settings file, so no temporary file was left behind.
  EXPECT_EQ(vltest::list_dir(support_of(driver.home())).size(), 3u);  // with the diagnostics folder
}

TEST(ConfigurePanelService, ACloudFolderGivesAPrivateRuntimeFolderAndANoticeWhileSwitchedOn) {
  // The same home serves the three drivers below, so the settings one saves are what the next one
  // starts with.
  std::string home = vltest::fresh_dir("panel-cloud-home");
  std::string ramps = home + "/Dropbox/Ramps";
  vltest::run_process("mkdir", {"-p", ramps});
  // The last part of the path is the SHA-256 of the shared folder's path in hex. The same folder
  // therefore leads to the same private one, and the test can work out the name beforehand.
  const std::string private_folder =
      home + "/Library/Application Support/Velloran/relink/panel-ramps/" + vl::sha256_hex(ramps);
  const std::string notice =
      "The shared/cloud Panel Ramps folder stays unchanged. Rendering uses this Mac's private runtime folder: " +
      private_folder;
  {
    // The block ends this driver before the next one starts on the same home.
    vltest::Driver driver(vltest::DriverOptions{.home = home});
    auto answer = configure(driver, true, ramps);
    ASSERT_TRUE(answer.ok) << answer.error;
    // The status goes on naming the folder that was chosen; the private one appears only in the
    // notice.
    EXPECT_EQ(answer.value["outputDir"], ramps);
    EXPECT_EQ(answer.value["notice"], notice);
    // The private folder must exist once the command has answered, not only be named in the
    // notice.
    struct stat st {};
    EXPECT_TRUE(::stat(private_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    // Stopped, the status keeps the folders; nothing renders, so there is no notice.
    auto off = configure(driver, false, ramps);
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.value["outputDir"], ramps);
    EXPECT_FALSE(off.value.contains("notice")) << off.value.dump();
    // Switched on again, the redirect is told again.
    auto on = configure(driver, true, ramps);
    ASSERT_TRUE(on.ok) << on.error;
    EXPECT_EQ(on.value["notice"], notice);
    // Leaves the service switched off with the cloud folder saved, which is the state the next
    // driver starts from.
    ASSERT_TRUE(configure(driver, false, ramps).ok);
  }
  {
    // Started switched off with that folder in its settings: no notice either.
    vltest::Driver driver(vltest::DriverOptions{.home = home});
    auto status = driver.cmd("panel_service_status").value;
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["outputDir"], ramps);
    EXPECT_FALSE(status.contains("notice")) << status.dump();
  }
  // With this variable set to off, the same folder brings no notice even while the service is
  // switched on.
  vltest::Driver driver(vltest::DriverOptions{.home = home, .env = {"VL_PORTABLE_PATHS=off"}});
  auto answer = configure(driver, true, ramps);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_FALSE(answer.value.contains("notice"));
}

TEST(PanelServiceStatus, RightAfterStartUpAnswersWhatSetupRecorded) {
  {
    vltest::Driver driver;  // no settings file: wanted and started
    auto status = driver.cmd("panel_service_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value["enabled"], true);
    EXPECT_EQ(status.value["running"], true);
    EXPECT_EQ(status.value["discoveryFile"], discovery_file(driver.home()));
    EXPECT_EQ(status.value["error"], nullptr);
  }
  {
    std::string home = vltest::fresh_dir("panel-status-failed");
    // Making the discovery path a folder also makes the support folder above it, all before the
    // application starts.
    vltest::run_process("mkdir", {"-p", discovery_file(home)});  // the start cannot publish
    vltest::Driver driver(vltest::DriverOptions{.home = home});
    auto status = driver.cmd("panel_service_status");
    // The failure at start-up is kept for the status: still wanted, not running, and with the
    // error that stopped it.
    EXPECT_EQ(status.value["enabled"], true);
    EXPECT_EQ(status.value["running"], false);
    EXPECT_EQ(status.value["error"], "Is a directory");
  }
  std::string home = vltest::fresh_dir("panel-status-home");
  vltest::run_process("mkdir", {"-p", support_of(home)});
  // outputDir is left out on purpose: a settings file holding only the switch is enough to keep
  // the service wanted off.
  vltest::write_file(settings_file(home), R"({"enabled":false})");
  vltest::Driver driver(vltest::DriverOptions{.home = home});
  auto status = driver.cmd("panel_service_status");
  EXPECT_EQ(status.value["enabled"], false);
  EXPECT_EQ(status.value["error"], nullptr);
}

TEST(RecoverPanel, WithoutAPanelTheRequestTimesOutAndIsWithdrawn) {
  vltest::Driver driver;
  const auto start = std::chrono::steady_clock::now();
  auto answer = driver.cmd("recover_panel");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer.ok) << answer.error;
  // Running out of time is a normal answer of false, not a failed command.
  EXPECT_EQ(answer.value, false);
  // The bounds leave room around a wait of about ten seconds: slightly early by the clock still
  // passes, and a slow machine has until 15 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The log line may arrive after the answer, so it is waited for before the log is split and
  // searched.
  ASSERT_TRUE(driver.wait_err("panel-RECOVER: timeout"));
  auto lines = vltest::split_lines(driver.err());
  // Compares whole lines, so a longer line that merely contains the text does not count.
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("panel-RECOVER: requested"));
  EXPECT_TRUE(has("panel-RECOVER: timeout"));
  EXPECT_FALSE(has("panel-RECOVER: acked"));
  // The request must leave the queue when it times out, or a panel connecting later would be told
  // to reload for nothing.
  EXPECT_EQ(driver.fn("panel_commands").value, json::array());
}

TEST(RecoverPanel, AnAcknowledgedReloadAnswersTrueAtTheNextCheck) {
  vltest::Driver driver;
  // Written by the thread below and read only after join(), which makes the plain variable enough.
  vltest::DriverAnswer answer;
  // The command does not return until it is acknowledged or times out, so it gets its own thread
  // while this one plays the panel.
  std::thread recover([&] { answer = driver.cmd("recover_panel"); });
  json queued;
  // The request is queued some time after the thread starts. The last answer read stays in queued,
  // and its id is needed for the acknowledgement.
  vltest::eventually([&] {
    queued = driver.fn("panel_commands").value;
    return !queued.empty();
  });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["command"], "reload-panel");
  EXPECT_EQ(queued[0]["target"], "panel");
  const auto acked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(driver.fn("ack_panel_command", {{"id", queued[0]["id"]}}).value, true);
  recover.join();
  // Two seconds is far below the roughly ten of the timeout, so it must be the acknowledgement
  // that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - acked_at, std::chrono::seconds(2));
  EXPECT_EQ(answer.value, true);
  EXPECT_TRUE(driver.wait_err("panel-RECOVER: acked"));
  // A second acknowledgement of the same id finds nothing.
  EXPECT_EQ(driver.fn("ack_panel_command", {{"id", queued[0]["id"]}}).value, false);
}

}  // namespace
