/*
 * Ties one acquired assertion to an object's lifetime and logs each outcome to stderr; failure to
 * acquire is reported, not thrown.
 */
#include "platform/keep_awake.h"

#include <fmt/format.h>

#include <cstdio>

namespace vl::platform {

namespace {

void stderr_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

KeepAwakeAssertion::KeepAwakeAssertion(KeepAwake* service) : service_(service) {
  uint32_t id = 0;
  // A null service counts as unavailable, with status -1.
  status_ = service_ ? service_->acquire(&id) : -1;
  if (status_ == 0) {
    held_ = true;
    id_ = id;
    stderr_line(fmt::format("Velloran: keep-awake assertion {} acquired", id_));
  } else {
    stderr_line(fmt::format("Velloran: keep-awake assertion unavailable (status {})", status_));
  }
}

KeepAwakeAssertion::~KeepAwakeAssertion() { release(); }

void KeepAwakeAssertion::release() {
  if (!held_) return;
  // Cleared first, so the destructor does nothing after an explicit release.
  held_ = false;
  int status = service_->release(id_);
  stderr_line(fmt::format("Velloran: keep-awake assertion {} released (status {})", id_, status));
}

}  // namespace vl::platform
