// Process entry: the first argument picks the mode.
#include <cstring>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "batch/machine_probe.h"
#include "jobfiles/portability_worker.h"
#include "runner.h"

int main(int argc, char** argv) {
  if (argc >= 2) {
    const char* mode = argv[1];
    if (std::strcmp(mode, "--probe-machine") == 0) return vl::run_machine_probe();
    if (std::strcmp(mode, "--velloran-portability-worker") == 0) {
      std::vector<std::string> rest(argv + 2, argv + argc);
      return vl::run_portability_worker_child(rest);
    }
    if (std::strcmp(mode, "--engine-child") == 0) {
      std::vector<std::string> rest(argv + 2, argv + argc);
      return vl::engine_entry(rest);
    }
  }
  vl::run_app();
}
