#pragma once
// A test copy of the staged bundle for the panel's media routes and ramp jobs: the real velloran
// (a hard link, so the portability worker and the engine are ours) and logging wrappers around
// vl-analysis, vl-probe and vl-render. Each wrapper appends its arguments to calls-<name>.log and
// obeys switch files beside it:
//   "<name>-huge"   print 1.5 MiB on standard output and exit 0;
//   "<name>-sleep"  sleep 30 s first;
//   "<name>-fail"   write "wrapper failure" to standard error and exit 1.
#include <string>
#include <vector>

#include "panel/panel_client.h"
#include "support/batch_driver.h"
#include "support/driver.h"

namespace pmtest {

struct Bundle {
  std::string macos;
  std::string exe;
  void set(const std::string& name, const std::string& switch_name, bool on) const;
  // Every call of the program, in order (each a list of arguments).
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
};
Bundle make_bundle(const std::string& label);
vltest::DriverOptions with_bundle(const Bundle& bundle);

// The driver on such a bundle with its panel service found; the driver's clock is pumped so
// that a batch started for a ramp job runs.
struct BundleService {
  explicit BundleService(const std::string& label);
  vltest::PanelResponse post(const std::string& target, const nlohmann::json& body);
  Bundle bundle;
  vltest::Driver driver;
  vltest::ClockPump pump{driver};
  vltest::PanelDiscovery discovery;
};

}  // namespace pmtest
