#pragma once
// The batch's keep-awake assertion: taken when a batch starts running and let go when it ends
// (or when its runner is dropped). Each step writes its line to standard error.
#include <cstdint>

#include "platform/platform.h"

namespace vl::platform {

// The assertion's name.
inline constexpr const char* kKeepAwakeReason = "Velloran batch analysis";

class KeepAwakeAssertion {
 public:
  // Takes the assertion from `service` (none: status -1). Held: "Velloran: keep-awake assertion
  // {id} acquired"; otherwise "Velloran: keep-awake assertion unavailable (status {})". The batch
  // runs either way.
  explicit KeepAwakeAssertion(KeepAwake* service);
  ~KeepAwakeAssertion();
  KeepAwakeAssertion(const KeepAwakeAssertion&) = delete;
  KeepAwakeAssertion& operator=(const KeepAwakeAssertion&) = delete;

  // When held: lets go and writes "Velloran: keep-awake assertion {id} released (status {})".
  // Later calls (and the destructor) do nothing.
  void release();

  bool held() const { return held_; }
  uint32_t id() const { return id_; }
  int32_t status() const { return status_; }

 private:
  KeepAwake* service_;
  bool held_ = false;
  uint32_t id_ = 0;
  int32_t status_ = -1;
};

}  // namespace vl::platform
