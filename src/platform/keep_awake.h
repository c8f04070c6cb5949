#pragma once
// Keeping the machine awake while a batch runs: one assertion per batch, held from the runner's
// start-up to its release.
#include <cstdint>

namespace vl::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Takes the assertion. Status 0 with the assertion's id in *id; any other status (a negative
  // errno where the system offers no such service) means nothing is held.
  virtual int acquire(uint32_t* id) = 0;
  // Releases a held assertion; returns the release status (0 on success).
  virtual int release(uint32_t id) = 0;
};

}  // namespace vl::platform
