/*
 * Carries out one file operation and hands back its bytes, either as a result file or as answers
 * on standard output. Both ways go through portability_payload, which sends an operation name to a
 * digest or to a capped read. The digests open their input through open_checked and then hold the
 * descriptor in a guard, so each later return closes it. Failures carry a message up to the entry
 * point, where only a status remains.
 */
#include "jobfiles/portability_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jobfiles/digest.h"
#include "base/text.h"
#include "jobfiles/job_file_read.h"
#include "platform/file_flags.h"
#include "base/files.h"
#include "base/result.h"

namespace vl {

namespace {

// Whole-file hashing reuses one buffer of this size, so its memory use does not grow with the
// file.
constexpr size_t kFullChunk = 8388608;     // 8 MiB

// Placeholder refusal and the regular-file check; opens the file and gives its size.
Result<uint64_t> open_checked(const std::string& input, int& fd_out) {
  // Tested before the open, so a placeholder is refused without its content being read. When no
  // flags can be had, the checks below decide alone.
  if (auto flags = file_flags(input); flags && (*flags & kPlaceholderFlags) != 0)
    return err("cloud placeholder is not hydrated");
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) return err(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path's place since the stat
  // above.
  int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(std::strerror(errno));
  struct stat opened;
  // The path may name something else by now, so the type is checked again on the descriptor that
  // will be read.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  // Ownership passes to the caller only here; on each failure above, fd_out keeps its old value
  // and nothing stays open.
  fd_out = fd;
  return static_cast<uint64_t>(st.st_size);
}

// Reads exactly n bytes at offset; reaching the end first fails.
Result<std::string> read_exact(int fd, uint64_t offset, uint64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < n) {
    // pread may deliver less than asked, so each round continues at offset + got. It takes its own
    // offset and leaves the descriptor's position alone.
    ssize_t r = ::pread(fd, out.data() + got, static_cast<size_t>(n) - got,
                        static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    if (r == 0) return err("file ended early");
    got += static_cast<size_t>(r);
  }
  return out;
}

// Reads to the end of the file and uses the size from open_checked only as a sign of success.
Result<std::string> full_digest(const std::string& input) {
  int raw = -1;
  auto size = open_checked(input, raw);
  if (!size.ok()) return err(size.error());
  FdGuard fd(raw);
  Sha256 d;
  if (!d.ok()) return err("digest unavailable");
  std::string buf(kFullChunk, '\0');
  while (true) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    if (n == 0) break;
    d.update(buf.data(), static_cast<size_t>(n));
  }
  return d.hex();
}

// Hashes the first and last span plus the length, and keeps 12 hex digits. Below one span, head
// and tail are both the whole file: 10 bytes are hashed twice, then the 8 length bytes, 28 in all.
Result<std::string> sample_digest(const std::string& input) {
  int raw = -1;
  auto size = open_checked(input, raw);
  if (!size.ok()) return err(size.error());
  FdGuard fd(raw);
  uint64_t s = *size;
  uint64_t n = s < kSampleSpan ? s : kSampleSpan;
  auto head = read_exact(fd.fd, 0, n);
  if (!head.ok()) return err(head.error());
  auto tail = read_exact(fd.fd, s - n, n);
  if (!tail.ok()) return err(tail.error());
  unsigned char le[8];
  // Lowest byte first whatever the machine's byte order: size 1048577 (0x100001) gives 01 00 10
  // and five zero bytes. The length separates files that share both ends.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>((s >> (8 * i)) & 0xFF);
  Sha256 d;
  if (!d.ok()) return err("digest unavailable");
  d.update(head->data(), head->size());
  d.update(tail->data(), tail->size());
  d.update(le, sizeof le);
  return d.hex().substr(0, 12);
}

bool write_result(const std::string& path, const std::string& bytes) {
  // Never follow a link planted at the result name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all_fd(fd, bytes);
  // A delayed write error can first show at close, so a failed close makes the result a failure.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

Result<std::string> portability_payload(const std::string& operation, const std::string& input) {
  if (operation == "full") return full_digest(input);
  if (operation == "sample") return sample_digest(input);
  if (operation == "read") return read_job_file_limited(input, job_file_read_cap(input));
  if (operation == "read-own") return read_job_file_limited(input, kOwnJobFileReadCap);
  return err("unknown operation");
}

namespace {

// Answers the requests on standard input, in order, until it ends.
int serve_list() {
  // Bytes carried between reads: a read may end inside a request or bring several at once.
  std::string pending;
  std::vector<char> chunk(65536);
  for (;;) {
    // A whole request: operation and input, each ended by a NUL.
    size_t first = pending.find('\0');
    // For "full\0/a\0", first is 4 and second is 7, so the input is the two bytes from 5, and 8
    // bytes are erased.
    size_t second = first == std::string::npos ? std::string::npos : pending.find('\0', first + 1);
    if (second == std::string::npos) {
      ssize_t n = ::read(0, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 2;
      // The end of input is a normal end only between requests; a partial request left over gives
      // status 2.
      if (n == 0) return pending.empty() ? 0 : 2;
      pending.append(chunk.data(), static_cast<size_t>(n));
      continue;
    }
    std::string operation = pending.substr(0, first);
    std::string input = pending.substr(first + 1, second - first - 1);
    pending.erase(0, second + 1);
    auto payload = operation == kServeOperation ? Result<std::string>(err("unknown operation"))
                                                : portability_payload(operation, input);
    std::string header(9, '\0');
    uint64_t length = payload.ok() ? payload->size() : 0;
    // A failed operation still gets its nine-byte header, with status 2 and length 0, and the loop
    // goes on to the next request.
    header[0] = payload.ok() ? 0 : 2;
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    // A small answer leaves in one write with its header.
    if (payload.ok() && payload->size() <= 65536) {
      header += *payload;
      if (!write_all_fd(1, header)) return 2;
      continue;
    }
    if (!write_all_fd(1, header)) return 2;
    if (payload.ok() && !write_all_fd(1, *payload)) return 2;
  }
}

}  // namespace

int run_portability_worker_child(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  // Serving also needs three arguments, though the last two are not used.
  if (args[0] == kServeOperation) return serve_list();
  auto payload = portability_payload(args[0], args[1]);
  if (!payload.ok()) return 2;
  return write_result(args[2], *payload) ? 0 : 2;
}

}  // namespace vl
