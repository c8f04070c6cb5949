/*
 * Answers from the installed source if there is one, otherwise from stat; one mutex guards both
 * the lookup and the replacement.
 */
#include "platform/file_flags.h"

#include <sys/stat.h>

#include <mutex>

namespace vl {

namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::optional<uint32_t>(const std::string&)>& source() {
  static std::function<std::optional<uint32_t>(const std::string&)> f;
  return f;
}

}  // namespace

std::optional<uint32_t> file_flags(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(source_mutex());
    // The source runs with the lock held, so it must not call back into this file's functions.
    if (source()) return source()(path);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return 0u;
}

void set_file_flags_source(std::function<std::optional<uint32_t>(const std::string&)> f) {
  std::lock_guard<std::mutex> lock(source_mutex());
  source() = std::move(f);
}

}  // namespace vl
