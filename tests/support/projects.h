#pragma once
// Projects made through the test driver: a project "Shoot" (or another name) in a fresh parent
// folder, and its saved session as written.
#include <string>

#include <nlohmann/json.hpp>

#include "support/driver.h"

namespace vltest {

struct DriverProject {
  std::string parent;  // canonical
  std::string folder;  // the project folder create_project made
  nlohmann::json reply;  // create_project's reply
};

DriverProject make_driver_project(Driver& driver, const std::string& label, const std::string& name = "Shoot");
// The project's data/session.json as written.
std::string session_text(const std::string& folder);

}  // namespace vltest
