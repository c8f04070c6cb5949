/*
 * Reads and writes whole files over POSIX descriptors, resuming after short transfers and
 * interrupted calls, and creates folder paths. One root folder can be remembered by its identity;
 * folder creation at or below it then fails if that root has gone or been replaced. The root must
 * be recorded before the folders are made, otherwise creation goes ahead without this check.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vl {

// A short write drops only what was taken: if 4 of 10 bytes go out, the next call sends the other
// 6. On false, part of the bytes may already be written.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A count below `want` means end of file (error 0) or a failure (its errno). After a full read
// `error` is left untouched.
size_t read_fully(int fd, void* buf, size_t want, int* error) {
  auto* bytes = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, bytes + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (error != nullptr) *error = n < 0 ? errno : 0;
      break;
    }
  }
  return got;
}

std::optional<std::string> read_regular_file(const std::string& path, uint64_t cap,
                                             bool follow_links) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // rejects it. O_NOFOLLOW refuses a link only as the path's last part.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));  // one allocation for a file that does not grow meanwhile
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat, so the cap is tested again on the bytes read. A file of
    // exactly `cap` bytes passes.
    if (out.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// On a read error the bytes so far are still returned and only `error` tells; it is not written on
// success, so the caller must set it beforehand.
std::string read_to_end(int fd, int* error) {
  std::string out;
  // A regular file's remaining length is known: one allocation instead of a growing copy
  // (the analysis result of a long clip runs to tens of megabytes).
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) out.reserve(static_cast<size_t>(st.st_size - at) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && error != nullptr) *error = errno;
      break;
    }
  }
  return out;
}

void FdGuard::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

// Device and inode together tell the folder itself from another one now found at the same path.
struct KeptFolder {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Set once, at the start of an engine run, before any other thread exists.
std::optional<KeptFolder>& kept_folder() {
  static std::optional<KeptFolder> kept;
  return kept;
}

// Compares text only, at a component boundary: "/out" covers "/out/a" but not "/output".
bool below_or_at(const std::string& path, const std::string& root) {
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || root.back() == '/' || path[root.size()] == '/');
}

}  // namespace

void keep_folder(const std::string& root) {
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  kept_folder() = KeptFolder{root, st.st_dev, st.st_ino};
}

Status make_folders(const std::string& dir) {
  // Tested before any mkdir, since the loop below would otherwise create a missing root anew.
  if (const auto& kept = kept_folder(); kept && below_or_at(dir, kept->path)) {
    struct stat st {};
    if (::stat(kept->path.c_str(), &st) != 0 || st.st_dev != kept->dev || st.st_ino != kept->ino) {
      return err(std::strerror(ENOENT));
    }
  }
  // Makes each prefix in turn: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4. EEXIST is also
  // returned for a plain file, hence the S_ISDIR test at the end.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return err(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(std::strerror(ENOTDIR));
  return {};
}

}  // namespace vl
