// The panel settings file, the Panel Ramps folders and the status record.
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "jobfiles/digest.h"
#include "panel/panel.h"
#include "panel/neighbour_fakes.h"
#include "support/fixtures.h"

namespace {

using vltest::HomeOverride;

// One row of the table below. For a damaged row the test stops at the error, so enabled and
// output_dir count only where damaged is false.
struct SettingsCase {
  const char* name;
  std::optional<std::string> text;  // none: no file at all
  bool damaged;                     // the file is refused; the service must fail safe
  bool enabled;
  std::optional<std::string> output_dir;
};

// Gives each text to the reader as a file of its own. A file that does not exist means the
// defaults, enabled and no output folder, whereas a file that exists but is wrong in any listed
// way is an error. The two must stay apart: if damage fell back to the defaults, a broken file
// that was meant to say disabled would turn the service on.
TEST(PanelSettings, FileTextsGiveTheirSettingsAndDamageIsRefused) {
  // A repeated key is refused even when both values agree, and a wrong type is refused rather than
  // converted. The NUL row passes its length because a plain literal would end at the NUL: the
  // object has 17 characters and the NUL makes 18. The last row shows that white space is ignored
  // around the JSON but kept inside outputDir.
  const std::vector<SettingsCase> cases = {
      {"missing file", std::nullopt, false, true, std::nullopt},
      {"empty file", "", true, false, std::nullopt},
      {"not JSON", "enabled=false", true, false, std::nullopt},
      {"cut short", "{\"enabled\":false", true, false, std::nullopt},
      {"key given twice", "{\"enabled\":false,\"enabled\":false}", true, false, std::nullopt},
      {"outputDir given twice", "{\"enabled\":false,\"outputDir\":\"/a\",\"outputDir\":\"/b\"}", true, false, std::nullopt},
      {"trailing garbage", "{\"enabled\":false} x", true, false, std::nullopt},
      {"two documents", "{\"enabled\":false}{}", true, false, std::nullopt},
      {"enabled not boolean", "{\"enabled\":\"false\",\"outputDir\":\"/x\"}", true, false, std::nullopt},
      {"enabled as number", "{\"enabled\":0}", true, false, std::nullopt},
      {"outputDir as number", "{\"enabled\":false,\"outputDir\":5}", true, false, std::nullopt},
      {"outputDir as list", "{\"enabled\":false,\"outputDir\":[\"/x\"]}", true, false, std::nullopt},
      {"top level is a list", "[{\"enabled\":false}]", true, false, std::nullopt},
      {"top level is a string", "\"{}\"", true, false, std::nullopt},
      {"not UTF-8", "{\"enabled\":false,\"outputDir\":\"\xff\"}", true, false, std::nullopt},
      {"a NUL byte", std::string("{\"enabled\":false}\0", 18), true, false, std::nullopt},
      {"disabled", "{\"enabled\":false}", false, false, std::nullopt},
      {"output null", "{\"outputDir\":null}", false, true, std::nullopt},
      {"both members", "{\"enabled\":false,\"outputDir\":\"/Volumes/Edit/Ramps\"}", false, false, "/Volumes/Edit/Ramps"},
      {"empty object", "{}", false, true, std::nullopt},
      {"other keys ignored", "{\"theme\":[1,2],\"enabled\":false,\"x\":{\"y\":null}}", false, false, std::nullopt},
      {"white space around", " \n{\"enabled\" : true , \"outputDir\" : \"  spaced  \"}\n\t", false, true, "  spaced  "},
  };
  std::string dir = vltest::fresh_dir("panel-settings");
  int n = 0;
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, which would otherwise show just the shared line in
    // the loop.
    SCOPED_TRACE(c.name);
    std::string path = dir + "/settings-" + std::to_string(n++) + ".json";
    // The missing file row writes nothing, so its path names no file when the reader gets it.
    if (c.text) vltest::write_file(path, *c.text);
    auto config = vl::read_panel_service_config_at(path);
    if (c.damaged) {
      ASSERT_FALSE(config);
      // All damaged texts share this message. A path that cannot be read as a file at all has a
      // different one, checked in the next test.
      EXPECT_EQ(config.error(), "it is not valid settings JSON");
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->enabled, c.enabled);
    EXPECT_EQ(config->output_dir, c.output_dir);
  }
}

// Puts things that are not readable settings files at the path. Each must give an error and not
// the defaults, since something is there, unlike the missing file in the test above.
TEST(PanelSettings, SomethingElseInThePlaceOfTheFileIsDamage) {
  std::string dir = vltest::fresh_dir("panel-settings-kinds");
  std::string folder = dir + "/folder.json";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string fifo = dir + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a blocking read would hang
  std::string big = dir + "/big.json";
  // This is well-formed JSON of a little over 200 KiB, so its size is what gets it refused, not
  // its content.
  vltest::write_file(big, "{\"enabled\":false,\"pad\":\"" + std::string(200 * 1024, 'x') + "\"}");
  std::string real = dir + "/real.json";
  vltest::write_file(real, "{\"enabled\":false,\"outputDir\":\"/o\"}");
  std::string link = dir + "/link.json";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string dangling = dir + "/dangling.json";
  // The link exists but its target does not. This must count as damage; a reader that took the
  // failed open for a missing file would answer with the defaults.
  ASSERT_EQ(::symlink((dir + "/gone.json").c_str(), dangling.c_str()), 0);
  std::string loop = dir + "/loop.json";
  // A link to itself cannot be resolved, so opening it fails with an error other than "no such
  // file".
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  std::string unreadable = dir + "/unreadable.json";
  vltest::write_file(unreadable, "{\"enabled\":false}");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

  std::vector<std::string> damaged = {folder, fifo, big, dangling, loop};
  // Root can read a file whatever its mode bits say, so this case holds only for other users.
  if (::geteuid() != 0) damaged.push_back(unreadable);
  for (const std::string& path : damaged) {
    auto config = vl::read_panel_service_config_at(path);
    ASSERT_FALSE(config) << path;
    EXPECT_EQ(config.error(), "it could not be read as a settings file") << path;
  }
  // A link to a good file is read as that file.
  auto linked = vl::read_panel_service_config_at(link);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_FALSE(linked->enabled);
  EXPECT_EQ(linked->output_dir, std::optional<std::string>("/o"));
}

TEST(PanelSettings, ReadFromTheApplicationSupportFolder) {
  std::string home = vltest::fresh_dir("panel-home");
  // The override must stand before the first read, because the settings path is worked out from
  // the home folder.
  HomeOverride override_home(home);
  // No folder yet: defaults.
  ASSERT_TRUE(vl::read_panel_service_config());
  EXPECT_TRUE(vl::read_panel_service_config()->enabled);

  std::string support = home + "/Library/Application Support/com.dorwen.velloran.standalone";
  vltest::run_process("mkdir", {"-p", support});
  // An outputDir of null reads the same as an absent one: no folder is configured.
  vltest::write_file(support + "/premiere-panel-service-settings.json", "{\"enabled\":false,\"outputDir\":null}");
  auto config = vl::read_panel_service_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->enabled);
  EXPECT_FALSE(config->output_dir);

  auto resolved = vl::resolve_app_support_dir();
  ASSERT_TRUE(resolved) << resolved.error();
  // The folder the application works out must be the very one the file was written to, which ties
  // the two path rules together.
  EXPECT_EQ(*resolved, support);
}

// Checks the choice between the configured folder and the default below the application support
// folder. Blank text counts as not configured.
TEST(PanelSettings, RampsFolderIsTheConfiguredOneOrTheDefault) {
  std::string home = vltest::fresh_dir("panel-ramps-home");
  HomeOverride override_home(home);
  const std::string fallback = home + "/Library/Application Support/com.dorwen.velloran.standalone/Panel Ramps";
  struct Case {
    std::optional<std::string> configured;
    std::string expected;
  };
  // Trimming decides only whether the text is blank; a path that is used keeps its bytes, outer
  // spaces included. The bytes C2 A0 are the UTF-8 form of the no-break space U+00A0, which a
  // check for ASCII white space alone would take for a folder name.
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {std::string(""), fallback},
      {std::string("   "), fallback},
      {std::string("\t\xC2\xA0\n"), fallback},  // Unicode white space only
      {std::string("/Volumes/Edit/Ramps"), "/Volumes/Edit/Ramps"},
      {std::string(" /Volumes/Edit/Ramps "), " /Volumes/Edit/Ramps "},  // given untrimmed
  };
  for (const auto& c : cases) {
    auto folder = vl::panel_ramps_folder(c.configured);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.expected) << c.configured.value_or("<none>");
  }
}

// For an ordinary local folder the call just reports the path: effective equals requested, there
// is no notice, and neither the folder nor the private root is made.
TEST(PanelSettings, LocalRampsFolderIsUsedAsItIsAndNotCreated) {
  std::string dir = vltest::fresh_dir("panel-private");
  std::string requested = dir + "/Panel Ramps";
  auto folders = vl::ensure_private_panel_ramps(requested, dir + "/relink");
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->effective, requested);
  EXPECT_EQ(folders->requested, requested);
  EXPECT_FALSE(folders->notice);
  EXPECT_FALSE(vltest::file_exists(requested));
  EXPECT_FALSE(vltest::file_exists(dir + "/relink"));
}

// Sets VL_PORTABLE_PATHS for the life of the object (unset when given none).
class PortablePaths {
 public:
  explicit PortablePaths(const char* value) {
    // The old value is copied into a string at once, as the pointer from getenv may no longer hold
    // after the setenv or unsetenv that follows.
    if (const char* old = std::getenv("VL_PORTABLE_PATHS")) old_ = old;
    if (value) ::setenv("VL_PORTABLE_PATHS", value, 1);
    else ::unsetenv("VL_PORTABLE_PATHS");
  }
  // Tells a variable that was unset from one that was set to empty text, and brings back whichever
  // it was. As this runs on leaving the block, a failed ASSERT restores it too.
  ~PortablePaths() {
    if (old_) ::setenv("VL_PORTABLE_PATHS", old_->c_str(), 1);
    else ::unsetenv("VL_PORTABLE_PATHS");
  }

 private:
  // Empty when the variable was not set on construction.
  std::optional<std::string> old_;
};

// Runs the same cloud folder through three states: redirected to a private folder, used directly
// because the variable says off, and failing because the private folder cannot be made.
TEST(PanelSettings, SharedOrCloudRampsFolderRendersIntoAPrivateFolder) {
  std::string dir = vltest::fresh_dir("panel-cloud");
  vltest::run_process("mkdir", {"-p", dir + "/Dropbox/Edit/Ramps"});
  // The link stands for the parent folder, so the requested path does not contain the word
  // Dropbox. Only resolving the link shows where the folder really lies.
  ASSERT_EQ(::symlink((dir + "/Dropbox/Edit").c_str(), (dir + "/edit-link").c_str()), 0);
  const std::string requested = dir + "/edit-link/Ramps";  // in the cloud folder once resolved
  const std::string canonical = dir + "/Dropbox/Edit/Ramps";
  {
    // With the variable unset, the redirect is active, so this block covers the default.
    PortablePaths on(nullptr);
    auto folders = vl::ensure_private_panel_ramps(requested, dir + "/relink");
    ASSERT_TRUE(folders) << folders.error();
    // The private folder is named by the digest of the resolved path, not the requested one. Two
    // links to the same cloud folder therefore lead to one private folder, and different folders
    // do not share one.
    const std::string effective = dir + "/relink/panel-ramps/" + vl::sha256_hex(canonical);
    EXPECT_EQ(folders->effective, effective);
    // The requested path is reported as it was given, link and all, though the digest uses the
    // resolved one.
    EXPECT_EQ(folders->requested, requested);
    EXPECT_EQ(folders->notice, "The shared/cloud Panel Ramps folder stays unchanged. Rendering uses this Mac's "
                               "private runtime folder: " + effective);
    struct stat st {};
    // Unlike the local case, the private folder must already exist when the call returns.
    EXPECT_TRUE(::stat(effective.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  {
    // With "off" the cloud folder itself is used, without a notice, and the private root is not
    // even created.
    PortablePaths off("off");
    auto folders = vl::ensure_private_panel_ramps(requested, dir + "/relink-off");
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(folders->effective, requested);
    EXPECT_FALSE(folders->notice);
    EXPECT_FALSE(vltest::file_exists(dir + "/relink-off"));
  }
  {
    PortablePaths on("on");
    // A plain file stands where the private root should be. No folder can be made below a file, so
    // the system's answer is "Not a directory", which ends the message. The call has to fail here
    // and not fall back to rendering in the cloud folder.
    vltest::write_file(dir + "/not-a-folder", "x");
    auto folders = vl::ensure_private_panel_ramps(requested, dir + "/not-a-folder");
    ASSERT_FALSE(folders);
    EXPECT_EQ(folders.error(), "Cannot create private Panel Ramps runtime folder " + dir +
                                   "/not-a-folder/panel-ramps/" + vl::sha256_hex(canonical) + ": Not a directory");
  }
}

// Writes the settings twice and then blocks the path, to check the exact bytes, that the second
// write leaves nothing of the first, and that a failed write changes nothing.
TEST(PanelSettings, SettingsFileIsReplacedWhole) {
  std::string home = vltest::fresh_dir("panel-write-home");
  HomeOverride override_home(home);
  const std::string support = home + "/Library/Application Support/com.dorwen.velloran.standalone";
  // The folders are made when missing; the bytes are the compact object, members in order.
  ASSERT_TRUE(vl::write_panel_service_config(vl::PanelServiceConfig{false, std::nullopt}));
  EXPECT_EQ(vltest::read_file(support + "/premiere-panel-service-settings.json"), R"({"enabled":false,"outputDir":null})");
  // This text is longer than the first and holds quotes, which must come out escaped for the file
  // to be read back.
  ASSERT_TRUE(vl::write_panel_service_config(vl::PanelServiceConfig{true, std::string("/Volumes/Edit/\"Ramps\"")}));
  EXPECT_EQ(vltest::read_file(support + "/premiere-panel-service-settings.json"),
            R"({"enabled":true,"outputDir":"/Volumes/Edit/\"Ramps\""})");
  // The settings file must be the only entry: a temporary file left beside it would show up here.
  EXPECT_EQ(vltest::list_dir(support), (std::vector<std::string>{"premiere-panel-service-settings.json"}));

  // When the new file cannot take the old one's place, the old one stays and nothing is left.
  ::unlink((support + "/premiere-panel-service-settings.json").c_str());
  // A file cannot be renamed over a folder, so a folder at the settings path makes the last step
  // of the write fail. The file inside it shows afterwards that the old content was not touched.
  ASSERT_EQ(::mkdir((support + "/premiere-panel-service-settings.json").c_str(), 0700), 0);
  vltest::write_file(support + "/premiere-panel-service-settings.json/keep", "old");
  auto failed = vl::write_panel_service_config(vl::PanelServiceConfig{false, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_EQ(vltest::read_file(support + "/premiere-panel-service-settings.json/keep"), "old");
  // The failed write must clean up after itself as well, leaving the blocking folder as the only
  // entry.
  EXPECT_EQ(vltest::list_dir(support), (std::vector<std::string>{"premiere-panel-service-settings.json"}));
}

// Compares the dumped text and not the parsed values, so a change in the order of the keys fails
// as well.
TEST(PanelStatus, JsonHasTheKeysInOrder) {
  struct Case {
    const char* name;
    vl::PanelStatus status;
    std::string json;
  };
  vl::PanelStatus failed;
  failed.enabled = true;
  failed.output_dir = "/home/u/Panel Ramps";
  failed.error = "Panel service could not bind: test";
  vl::PanelStatus running;
  running.running = true;
  running.port = 51234;
  running.discovery_file = "/s/premiere-panel-service.json";
  running.output_dir = "/r";
  running.connected = true;
  running.notice = "moved";
  vl::PanelStatus fresh;
  // An absent port, discovery file or error is written as null, but notice is left out altogether
  // when there is none. The last row shows what a status says before anything is recorded:
  // enabled, not running, and an empty output folder.
  const std::vector<Case> cases = {
      {"failed start", failed,
       R"({"enabled":true,"running":false,"port":null,"discoveryFile":null,"outputDir":"/home/u/Panel Ramps","connected":false,"error":"Panel service could not bind: test"})"},
      {"running with notice", running,
       R"({"enabled":true,"running":true,"port":51234,"discoveryFile":"/s/premiere-panel-service.json","outputDir":"/r","connected":true,"notice":"moved","error":null})"},
      {"nothing recorded", fresh,
       R"({"enabled":true,"running":false,"port":null,"discoveryFile":null,"outputDir":"","connected":false,"error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::panel_status_json(c.status).dump(), c.json) << c.name;
}

// The snapshot is worked out from the recorded port and the time of the last contact. The steps
// change one of these at a time and look at the flags that follow from it.
TEST(PanelStatus, SnapshotDerivesRunningAndConnectedFromThePortAndTheLastContact) {
  vltest::FakeApp fake;
  auto& panel = fake.app.state->panel_state;
  {
    // The block gives the lock back before the snapshot is taken, which reads the same record.
    auto lock = panel.panel_status.lock();
    panel.panel_status.value.enabled = false;
    panel.panel_status.value.requested_folder = "/r";
  }
  // The contact is as fresh as it can be, so the missing port is the one reason why connected is
  // false below.
  panel.last_panel_contact.set(std::chrono::steady_clock::now());
  vl::PanelStatus snap = vl::panel_status_snapshot(*fake.app.state);
  EXPECT_FALSE(snap.enabled);
  EXPECT_FALSE(snap.running);
  EXPECT_FALSE(snap.connected);  // no panel is connected to a service that does not run
  EXPECT_EQ(snap.output_dir, std::optional<std::string>("/r"));

  {
    auto lock = panel.panel_status.lock();
    // A port is all that is set here; running follows from it, with no flag of its own in the
    // record.
    panel.panel_status.value.port = 4000;
  }
  snap = vl::panel_status_snapshot(*fake.app.state);
  EXPECT_TRUE(snap.running);
  EXPECT_TRUE(snap.connected);
  // 15 s after the last authorised request it still counts; later it does not.
  panel.last_panel_contact.set(std::chrono::steady_clock::now() - std::chrono::milliseconds(14900));
  EXPECT_TRUE(vl::panel_status_snapshot(*fake.app.state).connected);
  panel.last_panel_contact.set(std::chrono::steady_clock::now() - std::chrono::milliseconds(15100));
  EXPECT_FALSE(vl::panel_status_snapshot(*fake.app.state).connected);
  // No contact at all must read as not connected, even while the service is running.
  panel.last_panel_contact.set(std::nullopt);
  EXPECT_FALSE(vl::panel_status_snapshot(*fake.app.state).connected);
}

}  // namespace
