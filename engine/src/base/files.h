#pragma once
// Descriptors and files: a descriptor that closes itself, whole writes and reads again after
// interruptions, capped reads of regular files, and folders made with their parents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vl {

// Owns a file descriptor: closed on reset() and when the guard goes.
struct FdGuard {
  int fd = -1;
  FdGuard() = default;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { reset(); }
  void reset();
};

// Writes all the bytes, again after interruptions. False on an error, with errno set.
bool write_all_fd(int fd, std::string_view bytes);

// Reads up to `want` bytes, again after interruptions, and returns how many came: fewer only
// at the end of the data (`error` then gets 0) or on a read error (`error` gets its errno).
size_t read_fully(int fd, void* buf, size_t want, int* error = nullptr);

// The whole content of a regular file of at most `cap` bytes (opened without blocking, so a
// FIFO cannot hold us up); none for anything else or on any error. With `follow_links` false a
// symbolic link at the path is refused.
std::optional<std::string> read_regular_file(const std::string& path, uint64_t cap,
                                             bool follow_links);

// Everything readable from a descriptor up to its end (or up to a read error, whose errno goes
// to `error` when given; it is left alone otherwise).
std::string read_to_end(int fd, int* error = nullptr);

// Creates a folder and its missing parents (mode 0777 less the umask); an error unless the
// path ends up a folder. Below a kept folder (keep_folder) nothing is made once that folder is
// no longer the one it was: the error is then the system's text for a missing folder.
Status make_folders(const std::string& dir);

// From now on make_folders makes nothing below `root` while root is not the very folder it is
// now (same device and inode): a job folder moved or removed while the engine works in it is
// never made again at its old place. One folder for the process; the engine's run sets it.
void keep_folder(const std::string& root);

}  // namespace vl
