#pragma once
// The worker switches of the process entry, shared by the app and the test driver.
#include <optional>

namespace vl {

// When argv[1] is one of the worker switches ("--probe-machine",
// "--velloran-portability-worker", "--engine-child"), runs that worker and returns its exit
// status; otherwise returns none and the caller starts the main mode. Switches are matched
// byte for byte.
std::optional<int> run_worker_switch(int argc, char** argv);

}  // namespace vl
