/*
 * Builds a throwaway app bundle whose media tools are shell wrappers, runs a driver on it and
 * sends requests to its panel. Wrappers and tests communicate through files in the bundle's macos
 * directory: a wrapper logs its arguments there for calls() to read back, and looks there for the
 * switch files that set() creates or removes. With no switch set, the staged tool of the same name
 * does the real work.
 */
#include "panel/panel_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace pmtest {

namespace fs = std::filesystem;

Bundle make_bundle(const std::string& label) {
  Bundle bundle;
  bundle.macos = vltest::fresh_dir(label) + "/Velloran.app/Contents/MacOS";
  fs::create_directories(bundle.macos);
  const std::string stage = vltest::stage_dir();
  bundle.exe = bundle.macos + "/velloran";
  // A hard link cannot cross file systems, so a copy stands in when linking fails.
  if (::link(vltest::staged_exe().c_str(), bundle.exe.c_str()) != 0) fs::copy_file(vltest::staged_exe(), bundle.exe);
  for (const char* name : {"vl-analysis", "vl-probe", "vl-render"}) {
    const std::string n = name;
    const std::string path = bundle.macos + "/" + n;
    // The call is logged before the switches are checked, so failed and sleeping runs count too.
    // The final exec replaces the shell, which makes the output and exit status those of the real
    // tool.
    vltest::write_file(path,
                       "#!/bin/sh\n"
                       "dir='" + bundle.macos + "'\n"
                       "rec=''\n"
                       "for a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
                       "printf '%s@@END@@\\n' \"$rec\" >> \"$dir/calls-" + n + ".log\"\n"
                       "[ -f \"$dir/" + n + "-sleep\" ] && sleep 30\n"
                       "if [ -f \"$dir/" + n + "-fail\" ]; then echo 'wrapper failure' >&2; exit 1; fi\n"
                       "if [ -f \"$dir/" + n + "-huge\" ]; then head -c 1572864 /dev/zero | tr '\\0' x; exit 0; fi\n"
                       "exec '" + stage + "/" + n + "' \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }
  return bundle;
}

// Only the file's existence matters. A wrapper tests it at startup, so a change affects later
// runs.
void Bundle::set(const std::string& name, const std::string& switch_name, bool on) const {
  const std::string path = macos + "/" + name + "-" + switch_name;
  if (on) vltest::write_file(path, "");
  else ::unlink(path.c_str());
}

std::vector<std::vector<std::string>> Bundle::calls(const std::string& name) const {
  return vltest::read_tool_calls(macos + "/calls-" + name + ".log");
}

vltest::DriverOptions with_bundle(const Bundle& bundle) {
  vltest::DriverOptions options;
  options.exe = bundle.exe;
  return options;
}

BundleService::BundleService(const std::string& label) : bundle(make_bundle(label)), driver(with_bundle(bundle)) {
  (void)driver.fn("echo");
  // If no discovery is found, the default one stays in place and post() uses its port and token.
  if (auto d = vltest::read_panel_discovery(driver.home())) discovery = *d;
}

vltest::PanelResponse BundleService::post(const std::string& target, const nlohmann::json& body) {
  return vltest::panel_request(discovery.port, "POST", target, discovery.token, body.dump());
}

}  // namespace pmtest
