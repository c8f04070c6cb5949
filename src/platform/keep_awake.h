#pragma once
// Keeping the machine awake while a batch runs: one assertion per batch, held from the runner's
// start-up to its release. Each step writes its line to standard error.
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
  int status() const { return status_; }

 private:
  KeepAwake* service_;
  bool held_ = false;
  uint32_t id_ = 0;
  int status_ = -1;
};

}  // namespace vl::platform
