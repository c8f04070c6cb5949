/*
 * Asks statvfs about a path's volume; only the free-byte count goes through the replaceable
 * source, never the read-only test.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vl::platform {
namespace {

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

FreeSpaceSource& installed_source() {
  static FreeSpaceSource source;
  return source;
}

Result<uint64_t> statvfs_free_bytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return err(std::strerror(errno));
  // f_bavail leaves out blocks reserved for privileged users. Both factors are widened before
  // multiplying: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

}  // namespace

Result<uint64_t> volume_free_bytes(const std::string& path) {
  // The source is copied under the lock and called after it is released, so it may itself replace
  // the source.
  FreeSpaceSource source;
  {
    std::lock_guard<std::mutex> lock(source_mutex());
    source = installed_source();
  }
  return source ? source(path) : statvfs_free_bytes(path);
}

void set_free_space_source(FreeSpaceSource source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  installed_source() = std::move(source);
}

bool volume_read_only(const std::string& path) {
  struct statvfs fs {};
  return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

}  // namespace vl::platform
