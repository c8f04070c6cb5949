/*
 * Picks a worker by exact comparison of argv[1]; none, unlike a worker's exit status of 0, means
 * no switch matched.
 */
#include "app/entry.h"

#include <cstring>
#include <string>
#include <vector>

#include "batch/machine_probe.h"
#include "jobfiles/portability_worker.h"
#include "run/runner.h"

namespace vl {

std::optional<int> run_worker_switch(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const char* mode = argv[1];
  if (std::strcmp(mode, "--probe-machine") == 0) return run_machine_probe();
  if (std::strcmp(mode, "--velloran-portability-worker") == 0) {
    // Skips the program name and the switch; with argc 2 the list is empty.
    std::vector<std::string> rest(argv + 2, argv + argc);
    return run_portability_worker_child(rest);
  }
  if (std::strcmp(mode, "--engine-child") == 0) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return engine_entry(rest);
  }
  return std::nullopt;
}

}  // namespace vl
