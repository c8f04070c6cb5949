#pragma once
// Counting portability-worker operations: a wrapper that logs each operation it is given (the
// arguments of a worker run for one file, or each request a serving worker reads), optionally
// failing "full" for inputs whose path holds "fail" (one-file runs), or holding an input whose
// path holds "slow": while the file `hold` exists, else for a second.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/driver.h"
#include "support/fixtures.h"

namespace vltest {

struct WorkerLog {
  std::string dir = fresh_dir("worker-log");
  std::string wrapper = dir + "/velloran-wrapper";
  std::string log = dir + "/starts.log";
  std::string hold = dir + "/hold";

  WorkerLog() {
    const std::string slow = "if [ -e '" + hold + "' ]; then while [ -e '" + hold + "' ]; do sleep 0.05; done; else sleep 1; fi";
    write_file(wrapper,
               "#!/bin/bash\n"
               "if [ \"$2\" = serve ]; then\n"
               "  # Requests are an operation and an input, each ended by a NUL.\n"
               "  while IFS= read -r -d '' op && IFS= read -r -d '' input; do\n"
               "    echo \"$1 $op $input\" >> '" + log + "'\n"
               "    case \"$input\" in *slow*) " + slow + " ;; esac\n"
               "    printf '%s\\0%s\\0' \"$op\" \"$input\"\n"
               "  done | '" VL_STAGED_EXE "' \"$@\"\n"
               "  exit $?\n"
               "fi\n"
               "echo \"$1 $2 $3\" >> '" + log + "'\n"
               "case \"$2:$3\" in\n"
               "  full:*fail*) exit 3 ;;\n"
               "  *:*slow*) " + slow + " ;;\n"
               "esac\n"
               "exec '" VL_STAGED_EXE "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
  }
  // A driver whose workers start through the wrapper, with its own temporary folder.
  DriverOptions driver_options(const std::string& tmp) const {
    DriverOptions options;
    options.exe = wrapper;
    options.env = {"TMPDIR=" + tmp};
    return options;
  }
  // Logged operations of one kind ("full" or "sample"), optionally for one input only.
  int starts(const std::string& op, const std::string& input = "") const {
    if (!file_exists(log)) return 0;
    int n = 0;
    for (const auto& line : split_lines(read_file(log))) {
      std::string lead = "--velloran-portability-worker " + op + " ";
      if (line.rfind(lead, 0) != 0) continue;
      if (input.empty() || line == lead + input) ++n;
    }
    return n;
  }
};

}  // namespace vltest
