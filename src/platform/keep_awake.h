#pragma once
// Keeping the machine awake while a batch runs: one assertion per batch, held from the runner's
// start-up to its release. The desktop form is logind's sleep inhibitor (keep_awake_gtk.cpp);
// tests use a recording form.
#include <cstdint>

namespace vl::platform {

// The assertion's name.
inline constexpr const char* kKeepAwakeReason = "Velloran batch analysis";

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Takes the assertion (named kKeepAwakeReason). Status 0 with the assertion's id in *id; any
  // other status (a negative errno where the system offers no such service) means nothing is
  // held.
  virtual int acquire(uint32_t* id) = 0;
  // Releases a held assertion; returns the release status (0 on success).
  virtual int release(uint32_t id) = 0;
};

}  // namespace vl::platform
