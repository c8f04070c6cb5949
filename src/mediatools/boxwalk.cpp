/*
 * Walks the box tree of a regular file with an explicit stack of byte ranges, reading headers with
 * pread and passing chosen payloads to parse_xmp_sidecar. The box count and payload budget are
 * shared by the whole walk, so once either runs out the ranges left on the stack are popped
 * unread. Findings gather in the caller's signals, and those made before an error stay there.
 */
#include "mediatools/boxwalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"

namespace vl {

namespace {

constexpr int kMaxBoxes = 4096;
constexpr uint64_t kPayloadBudget = 8388608;  // 8 MiB
constexpr uint32_t kMaxDepth = 8;

struct Range {
  uint64_t start;
  uint64_t end;
  uint32_t depth;
};

// Exactly `len` bytes at `offset`, else false.
bool read_at(int fd, uint64_t offset, void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a file that shrank after fstat fails here instead of looping.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

uint64_t big_endian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void read_embedded_xmp(const std::string& path, OriginalsSignals& signals) {
  // Non-blocking open: a FIFO or device with a video name must not hold the walk up.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;

  std::vector<Range> stack{{0, static_cast<uint64_t>(st.st_size), 0}};
  int boxes = 0;
  uint64_t budget = kPayloadBudget;
  while (!stack.empty()) {
    Range range = stack.back();
    stack.pop_back();
    uint64_t pos = range.start;
    // A meta box with under 4 payload bytes pushes a child start beyond its end; testing pos first
    // keeps the subtraction from wrapping.
    while (pos <= range.end && range.end - pos >= 8 && boxes < kMaxBoxes && budget > 0) {
      unsigned char header[16];
      if (!read_at(fd.fd, pos, header, 8)) break;
      ++boxes;
      uint64_t size = big_endian(header, 4);
      const std::string type(reinterpret_cast<const char*>(header + 4), 4);
      uint64_t header_len = 8;
      // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of its
      // range.
      if (size == 1) {
        if (!read_at(fd.fd, pos + 8, header + 8, 8)) break;
        size = big_endian(header + 8, 8);
        header_len = 16;
      } else if (size == 0) {
        size = range.end - pos;
      }
      // A size below the header length could stop pos from advancing. Either failure ends this
      // range only.
      if (size < header_len || size > range.end - pos) break;
      const uint64_t box_end = pos + size;

      if (range.depth < kMaxDepth && (type == "moov" || type == "trak" || type == "udta" || type == "meta")) {
        uint64_t child = pos + header_len + (type == "meta" ? 4 : 0);
        stack.push_back({child, box_end, range.depth + 1});
      }
      if (type == "udta" || type == "uuid" || type == "XMP_") {
        // With 3 MiB of budget left, a 5 MiB box hands over its first 3 MiB.
        uint64_t want = std::min(budget, size - header_len);
        std::string payload(static_cast<size_t>(want), '\0');
        if (read_at(fd.fd, pos + header_len, payload.data(), payload.size())) {
          parse_xmp_sidecar(utf8_lossy(payload), signals);
          budget -= want;
        }
      }
      pos = box_end;
    }
  }
}

}  // namespace vl
