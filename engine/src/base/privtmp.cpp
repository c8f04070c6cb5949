/*
 * Picks one per-user temporary folder per process and creates files that must not exist
 * beforehand. Callers pass make_temp_file a folder; it builds a random name and hands it to
 * create_exclusive, which opens the file and registers it with the leftovers registry under one
 * lock. The two are also tied by errno, which tells a name clash from other failures.
 */
#include "base/privtmp.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/leftovers.h"
#include "base/text.h"

namespace vl {

namespace {

// Uses lstat so that a symbolic link is judged as itself and refused. A folder of ours with mode
// 0755 has 0055 left after the mask, so it is tightened to 0700 and accepted.
bool is_private_dir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::string make_private_dir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string path = base + "/velloran-" + std::to_string(getuid());
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    if (is_private_dir(path)) return path;
  }
  // The usual name is taken by something we do not own: make a fresh one.
  std::string tmpl = base + "/velloran-" + std::to_string(getuid()) + "-XXXXXX";
  // mkdtemp fills in the X's inside tmpl itself, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) != nullptr) return tmpl;
  return path;
}

}  // namespace

std::string private_temp_dir() {
  static std::once_flag once;
  static std::string dir;
  // Later changes to TMPDIR have no effect.
  std::call_once(once, [] { dir = make_private_dir(); });
  return dir;
}

Result<int> create_exclusive(const std::string& path) {
  auto hold = lock_leftovers();  // a stop removes the file, never misses it
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    hold = {};
    // Releasing the lock may change errno, and make_temp_file still reads it.
    errno = e;
    return err(path + ": " + std::strerror(e));
  }
  struct stat st {};
  // The lock is owned only while tracking is on, and track_file needs it held.
  if (hold.owns_lock() && ::fstat(fd, &st) == 0) track_file(path, st.st_dev, st.st_ino);
  return fd;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // May deliver fewer bytes than asked, so each pass continues at got.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return hex_text(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

Result<std::string> make_temp_file(const std::string& dir, const std::string& prefix,
                                   const std::string& suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "/" + prefix + random_hex(12) + suffix;
    auto fd = create_exclusive(path);
    if (fd.ok()) {
      ::close(fd.value());
      return path;
    }
    // Only a taken name is worth another random one.
    if (errno != EEXIST) return err(fd.error());
  }
  return err("Could not create a temporary file in " + dir + ".");
}

}  // namespace vl
