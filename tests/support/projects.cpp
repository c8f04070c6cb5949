/*
 * Creates a project through the driver in a fresh parent folder and reads its saved session back
 * as text.
 */
#include "support/projects.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/fixtures.h"

namespace vltest {

DriverProject make_driver_project(Driver& driver, const std::string& label, const std::string& name) {
  DriverProject p;
  p.parent = vl::canonical_or_given(fresh_dir(label));
  auto reply = driver.cmd("create_project", {{"parentFolder", p.parent}, {"projectName", name}});
  EXPECT_TRUE(reply.ok) << reply.error;
  p.reply = reply.value;
  // An object reply without outputFolder gives an empty folder, so the test continues after the
  // failed expectation.
  p.folder = reply.value.value("outputFolder", std::string());
  return p;
}

std::string session_text(const std::string& folder) { return read_file(folder + "/data/session.json"); }

}  // namespace vltest
