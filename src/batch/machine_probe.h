#pragma once
// "--probe-machine": five lines of the governor's machine readings, three seconds apart.
#include <string>

#include "core/pressure.h"

namespace vl {

// One probe line (without its line end) for second t.
std::string machine_probe_line(int t, const PressureSample& s, unsigned cores, unsigned ceiling);
// Runs the probe on this machine; returns the exit status.
int run_machine_probe();

}  // namespace vl
