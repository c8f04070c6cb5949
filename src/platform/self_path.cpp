/*
 * Answers with the stored path when one was set; otherwise it asks the platform service anew on
 * each call and does not store the answer. One mutex guards the stored path, where empty means
 * none chosen.
 */
#include "platform/self_path.h"

#include <mutex>

#include "platform/platform.h"

namespace vl {

namespace {

std::mutex& path_mutex() {
  static std::mutex m;
  return m;
}

std::string& chosen_path() {
  static std::string path;
  return path;
}

}  // namespace

Result<std::string> self_executable_path() {
  {
    std::lock_guard<std::mutex> lock(path_mutex());
    if (!chosen_path().empty()) return chosen_path();
  }
  std::string path, error;
  if (!platform::system_self_exe().path(&path, &error)) return err(error);
  return path;
}

void set_self_executable_path(std::string path) {
  std::lock_guard<std::mutex> lock(path_mutex());
  chosen_path() = std::move(path);
}

}  // namespace vl
