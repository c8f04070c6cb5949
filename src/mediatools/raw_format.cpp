#include "mediatools/raw_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/utf8.h"
#include "core/paths.h"

namespace vl {

namespace {

constexpr size_t kMxfScanBytes = 1048576;

// Up to `limit` bytes from the start of the file; none when it cannot be opened or read.
std::optional<std::string> leading_bytes(const std::string& path, size_t limit, bool single_read) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    ssize_t n = ::read(fd, bytes.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (single_read) break;
  }
  ::close(fd);
  bytes.resize(have);
  return bytes;
}

// The extension of the path's file name; none without a file name, for "..", a name whose only
// dot is its first character, an empty extension or one that is not valid UTF-8.
std::optional<std::string> raw_extension(const std::string& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto ext = name_extension(*name);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return std::nullopt;
  return ext;
}

}  // namespace

std::optional<std::string> raw_format_label(const std::string& path) {
  if (auto head = leading_bytes(path, 16, true)) {
    if (head->find("RED1") != std::string::npos || head->find("RED2") != std::string::npos) {
      return "RED REDCODE RAW (.R3D)";
    }
  }
  auto ext = raw_extension(path);
  if (!ext) return std::nullopt;
  std::string lower = ascii_lower(*ext);
  if (lower == "braw") return "Blackmagic RAW (.BRAW)";
  if (lower == "r3d") return "RED REDCODE RAW (.R3D)";
  if (lower == "crm") return "Canon Cinema RAW Light (.CRM)";
  if (lower == "ari") return "ARRIRAW (.ARI)";
  if (lower != "mxf") return std::nullopt;
  auto head = leading_bytes(path, kMxfScanBytes, false);
  if (!head) return std::nullopt;
  // Invalid UTF-8 becomes U+FFFD, which never forms part of the ASCII texts looked for, so the
  // search runs on the bytes with ASCII letters upper-cased.
  std::string text = *head;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (text.find("ARRIRAW") != std::string::npos) return "ARRIRAW (.MXF)";
  if (text.find("X-OCN") != std::string::npos || text.find("XOCN") != std::string::npos) return "Sony X-OCN (.MXF)";
  return std::nullopt;
}

}  // namespace vl
