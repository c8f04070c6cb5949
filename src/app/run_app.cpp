#include "app/run_app.h"

#include <cstdio>
#include <cstdlib>

namespace vl {

void run_app() {
  std::fputs("Velloran: the desktop app is not part of this build; use --engine-child.\n", stderr);
  std::exit(2);
}

}  // namespace vl
