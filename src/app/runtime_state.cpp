/*
 * Creates the shared runtime state under one run id, also copied to its diagnostics, with a fixed
 * id when none can be generated.
 */
#include "app/runtime_state.h"

#include "diagnostics/log.h"

namespace vl {

std::shared_ptr<RuntimeState> create_runtime_state(platform::Entropy& entropy) {
  auto state = std::make_shared<RuntimeState>();
  auto id = make_random_hex_id(entropy);
  state->run_id = id ? *id : std::string("session-00000000");
  state->diagnostics.value.run_id = state->run_id;
  return state;
}

}  // namespace vl
