// Finding the FFmpeg programs inside the application bundle, and the app's own folders.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mediatools/sidecar.h"
#include "panel/neighbour_fakes.h"
#include "panel/stderr_capture.h"
#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

// Exercises the search for the bundled tools by laying out small application bundles on disk, some
// sound and some broken, and pointing the resolver at an executable path inside or outside them.
// Some tests call the resolver in this process through a fake app, others go through the driver. A
// failure is checked in two places: the caller gets this one general sentence, while the precise
// cause goes to stderr as a line of its own. The remaining tests cover the staged bundle and the
// probe location, which is process-wide and keeps its first value.
const char* kDamaged = "A part of Velloran is missing or damaged. Reinstall Velloran to fix it.";

void copy_program(const std::string& to) {
  ASSERT_EQ(vltest::run_process("cp", {"/bin/true", to}).status, 0);
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

struct Outcome {
  bool ok;
  std::string value;   // the path, or the error
  std::string stderr_text;
};

// Runs one lookup with the given executable path, where an empty optional plays an executable that
// cannot be located. The capture ends before its text is read, so the outcome holds just what was
// written during the call.
Outcome resolve(const std::optional<std::string>& exe, const std::string& name) {
  vltest::FakeApp fake;
  fake.self_exe.exe = exe;
  vltest::StderrCapture capture;
  auto result = vl::resolve_sidecar_tool(fake.app, name);
  capture.restore();
  return {result.ok(), result.ok() ? *result : result.error(), capture.text()};
}

TEST(SidecarTool, FindsAndVerifiesToolsInsideTheBundle) {
  std::string root = vltest::fresh_dir("bundle");
  std::string macos = root + "/Velloran.app/Contents/MacOS";
  std::string resources = root + "/Velloran.app/Contents/Resources";
  vltest::make_dirs(macos);
  vltest::make_dirs(resources);
  vltest::make_dirs(root + "/elsewhere");
  vltest::make_dirs(root + "/Velloran.app2/Contents/MacOS");
  const std::string exe = macos + "/velloran";
  copy_program(exe);
  copy_program(macos + "/vl-probe");
  copy_program(resources + "/real-render");
  // A relative link is followed from the folder it lies in, so this one leads to
  // Contents/Resources/real-render: outside MacOS but still inside the bundle, which is allowed.
  ASSERT_EQ(::symlink("../Resources/real-render", (macos + "/vl-render").c_str()), 0);
  copy_program(root + "/elsewhere/ffmpeg");
  ASSERT_EQ(::symlink((root + "/elsewhere/ffmpeg").c_str(), (macos + "/vl-analysis").c_str()), 0);
  // The sibling bundle's name begins with the bundle's name; a link into it leads outside.
  copy_program(root + "/Velloran.app2/Contents/MacOS/vl-probe");
  ASSERT_EQ(::symlink((root + "/Velloran.app2/Contents/MacOS/vl-probe").c_str(), (macos + "/sibling-tool").c_str()), 0);
  vltest::write_file(macos + "/not-executable", "data");
  ASSERT_EQ(::chmod((macos + "/not-executable").c_str(), 0644), 0);
  vltest::make_dirs(macos + "/a-folder");
  // The target would lie outside the bundle, but it does not exist, so the table expects "missing"
  // and not "outside".
  ASSERT_EQ(::symlink((root + "/gone").c_str(), (macos + "/dangling").c_str()), 0);
  // The whole bundle reached through a linked folder.
  ASSERT_EQ(::symlink((root + "/Velloran.app").c_str(), (root + "/Linked.app").c_str()), 0);
  // Bundles with the wrong extension.
  for (const std::string bundle : {"Velloran.APP", "Velloran", ".app"}) {
    vltest::make_dirs(root + "/" + bundle + "/Contents/MacOS");
    // Each of these bundles holds a real vl-probe, so a refusal can only come from the bundle's
    // name and not from a missing tool.
    copy_program(root + "/" + bundle + "/Contents/MacOS/vl-probe");
  }
  vltest::make_dirs(root + "/flat");
  copy_program(root + "/flat/vl-probe");

  // Dereferences the result, so it may only be given paths that exist; the table is therefore
  // built after all files and links are in place.
  auto canon = [](const std::string& p) { return *vl::canonical_path(p); };
  // An empty detail marks a case that must resolve, and only then is path compared.
  struct Case {
    const char* name;
    std::optional<std::string> exe;
    std::string tool;
    std::string path;    // expected path when resolved
    std::string detail;  // expected stderr line otherwise
  };
  // A resolved tool is returned as its canonical path: vl-render comes back as
  // Resources/real-render, and a lookup through Linked.app comes back under Velloran.app. Gone.app
  // has the right extension but no folder on disk, and is treated like an executable outside any
  // bundle.
  const std::vector<Case> cases = {
      {"tool beside the executable", exe, "vl-probe", canon(macos + "/vl-probe"), ""},
      {"link to a file inside the bundle", exe, "vl-render", canon(resources + "/real-render"), ""},
      {"bundle reached through a link", root + "/Linked.app/Contents/MacOS/velloran", "vl-probe",
       canon(macos + "/vl-probe"), ""},
      {"missing tool", exe, "vl-missing", "", "Bundled tool 'vl-missing' is missing from Contents/MacOS."},
      {"a folder", exe, "a-folder", "", "Bundled tool 'a-folder' is missing from Contents/MacOS."},
      {"dangling link", exe, "dangling", "", "Bundled tool 'dangling' is missing from Contents/MacOS."},
      {"link leading outside", exe, "vl-analysis", "", "Bundled tool 'vl-analysis' resolved outside the app bundle."},
      {"link into a sibling bundle", exe, "sibling-tool", "",
       "Bundled tool 'sibling-tool' resolved outside the app bundle."},
      {"not executable (the bundle check looks only at placement)", exe, "not-executable",
       canon(macos + "/not-executable"), ""},
      {"outside a bundle", root + "/flat/velloran", "vl-probe", "",
       "Bundled tool 'vl-probe' cannot be resolved outside a macOS app bundle."},
      {"extension in another case", root + "/Velloran.APP/Contents/MacOS/velloran", "vl-probe", "",
       "Bundled tool 'vl-probe' cannot be resolved outside a macOS app bundle."},
      {"bundle without extension", root + "/Velloran/Contents/MacOS/velloran", "vl-probe", "",
       "Bundled tool 'vl-probe' cannot be resolved outside a macOS app bundle."},
      {"bundle named only .app", root + "/.app/Contents/MacOS/velloran", "vl-probe", "",
       "Bundled tool 'vl-probe' cannot be resolved outside a macOS app bundle."},
      {"bundle folder gone", root + "/Gone.app/Contents/MacOS/velloran", "vl-probe", "",
       "Bundled tool 'vl-probe' cannot be resolved outside a macOS app bundle."},
      {"executable at the root", std::string("/"), "vl-probe", "",
       "Bundled tool 'vl-probe' is unavailable because the app executable has no parent folder."},
      {"executable unknown", std::nullopt, "vl-probe", "",
       "Cannot locate the app executable for bundled tool 'vl-probe': No such file or directory"},
  };
  for (const auto& c : cases) {
    Outcome out = resolve(c.exe, c.tool);
    if (c.detail.empty()) {
      EXPECT_TRUE(out.ok) << c.name << ": " << out.value << " / " << out.stderr_text;
      EXPECT_EQ(out.value, c.path) << c.name;
      EXPECT_EQ(out.stderr_text, "") << c.name;
    } else {
      EXPECT_FALSE(out.ok) << c.name;
      EXPECT_EQ(out.value, kDamaged) << c.name;
      // Compares the whole captured text, so a second diagnostic line would fail the case as well.
      EXPECT_EQ(out.stderr_text, "Velloran: " + c.detail + "\n") << c.name;
    }
  }
}

TEST(SidecarTool, StagedBundleResolvesAllThreeTools) {
  // Names the folder that holds the executable and the tools side by side; to resolve, it has to
  // be the Contents/MacOS folder of an .app bundle.
  std::string stage = VL_STAGE_DIR;
  for (const std::string name : {"vl-analysis", "vl-render", "vl-probe"}) {
    Outcome out = resolve(stage + "/velloran", name);
    ASSERT_TRUE(out.ok) << name << ": " << out.stderr_text;
    EXPECT_EQ(out.value, *vl::canonical_path(stage + "/" + name));
  }
}

TEST(SidecarTool, ProbeLocationIsSetOnce) {
  // Another test of this program may have set it first; either way only the first value stays.
  std::string before = vl::probe_location();
  vl::set_probe_location_once("/first/vl-probe");
  // An empty location means that none has been set yet; only then does the call above take effect.
  std::string first = before.empty() ? "/first/vl-probe" : before;
  EXPECT_EQ(vl::probe_location(), first);
  vl::set_probe_location_once("/second/vl-probe");
  EXPECT_EQ(vl::probe_location(), first);
}

}  // namespace

namespace {

// Looks for the text within single lines, so a text that spans a line break is not found.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(LocateSidecar, StagedBundleAndBrokenInstallsThroughTheDriver) {
  {
    vltest::Driver driver;
    auto answer = driver.fn("locate_sidecar");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["exe"], vltest::staged_exe());
    for (const auto& [key, name] : {std::pair{"analysis", "vl-analysis"}, {"render", "vl-render"}, {"probe", "vl-probe"}}) {
      std::string path = answer.value[key];
      std::string tail = std::string("/Velloran.app/Contents/MacOS/") + name;
      // Only the end of the path is compared, because the folder that holds the staged bundle
      // differs between machines.
      EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << key;
    }
    auto one = driver.fn("resolve_sidecar_tool", {{"name", "vl-probe"}});
    ASSERT_TRUE(one.ok) << one.error;
    // Looking up one tool by name must agree with the path from the combined lookup.
    EXPECT_EQ(one.value, answer.value["probe"]);
  }
  std::string root = vltest::fresh_dir("locate");
  {
    // A copy of the executable outside any bundle.
    std::string loose = root + "/loose/velloran";
    vltest::make_dirs(root + "/loose");
    copy_program(loose);
    vltest::DriverOptions options;
    options.exe = loose;
    vltest::Driver driver(options);
    auto answer = driver.fn("locate_sidecar");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, kDamaged);
    // vl-analysis is the tool named because the lookup stops at its first failure. The line is
    // waited for, since stderr may arrive later than the answer.
    EXPECT_TRUE(driver.wait_err("Velloran: Bundled tool 'vl-analysis' cannot be resolved outside a macOS app bundle.\n"));
  }
  {
    // A bundle whose vl-render is missing: only vl-render is named, vl-probe is not examined.
    std::string macos = root + "/T/Fake.app/Contents/MacOS";
    vltest::make_dirs(macos);
    // vl-analysis and vl-probe are both present, so the missing vl-render is the only possible
    // cause of the failure.
    for (const char* name : {"velloran", "vl-analysis", "vl-probe"}) copy_program(macos + "/" + name);
    vltest::DriverOptions options;
    options.exe = macos + "/velloran";
    vltest::Driver driver(options);
    auto answer = driver.fn("locate_sidecar");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, kDamaged);
    // The driver has to end before its stderr is read: the checks below that a name is absent
    // would also pass if its line were merely late.
    driver.close_and_wait();
    auto lines = driver.err_lines();
    EXPECT_TRUE(mentions(lines, "Velloran: Bundled tool 'vl-render' is missing from Contents/MacOS."));
    EXPECT_FALSE(mentions(lines, "vl-probe")) << driver.err();
    // vl-analysis was found, and a tool that resolves leaves no line on stderr.
    EXPECT_FALSE(mentions(lines, "vl-analysis")) << driver.err();
  }
}

}  // namespace
