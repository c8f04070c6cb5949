// One libFuzzer program per target: VL_FUZZ_TARGET names it (see targets.cpp).
#include <cstdlib>

#include "fuzz/targets.h"
#ifdef VL_FUZZ_APP
#include "fuzz/app_targets.h"
#endif
#ifdef VL_FUZZ_PANEL
#include "fuzz/panel_targets.h"
#endif

namespace {

// Searches the tables compiled into this program. The reference stays valid because the tables are
// function statics; an unknown name aborts at once.
const vlfuzz::Target& chosen() {
  for (const auto& t : vlfuzz::targets())
    if (t.name == VL_FUZZ_TARGET) return t;
#ifdef VL_FUZZ_APP
  for (const auto& t : vlfuzz::app_targets())
    if (t.name == VL_FUZZ_TARGET) return t;
#endif
#ifdef VL_FUZZ_PANEL
  for (const auto& t : vlfuzz::panel_targets())
    if (t.name == VL_FUZZ_TARGET) return t;
#endif
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Looked up on the first input only, then reused for each later one.
  static const vlfuzz::Target& target = chosen();
  target.run(data, size);
  return 0;
}
