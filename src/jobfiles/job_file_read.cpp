/*
 * Reads a job file whole into memory under a byte limit, refusing what is not a regular file. Kind
 * and size are checked before the open, the kind again on the descriptor and the size again by
 * counting bytes, because the file can change between these steps.
 */
#include "jobfiles/job_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "core/paths.h"

namespace vl {

namespace {

constexpr const char* kNotRegular = "This job file is not a regular file.";
constexpr const char* kTooLarge = "This job file is too large to open safely.";

}  // namespace

uint64_t is_timeline_xml_path(std::string_view path) {
  auto name = file_name_of(path);
  const std::string ext = name ? lower_extension(*name) : "";
  return (ext == "xml" || ext == "fcpxml") ? kTimelineXmlReadCap : kJobFileReadCap;
}

Result<std::string> read_job_file_limited(const std::string& path, uint64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return err(kNotRegular);
  if (static_cast<uint64_t>(st.st_size) > limit) return err(kTooLarge);
  // Non-blocking open so a file swapped for a pipe after the check cannot hold us up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(std::strerror(errno));
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return err(kNotRegular);
  }
  std::string bytes;
  // One byte beyond the limit is enough to tell a full file from an oversized one: with a limit of
  // 10, a file that grew to 20 bytes is read up to 11 and then refused.
  uint64_t want = limit + 1;
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(opened.st_size), limit) + 1));
  char buf[65536];
  while (bytes.size() < want) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - bytes.size()));
    ssize_t n = ::read(fd, buf, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(std::strerror(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Catches a file that grew after the first size check.
  if (bytes.size() > limit) return err(kTooLarge);
  return bytes;
}

Result<std::string> read_job_text(const std::string& path, uint64_t limit) {
  auto bytes = read_job_file_limited(path, limit);
  if (!bytes.ok()) return bytes;
  if (!is_valid_utf8(*bytes)) return err("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace vl
