/*
 * Names source files by identity and stores analysis results under those names. A stamp of path,
 * modification time and size becomes a text key, then a short hash, then a path in the cache
 * folder, which write_atomic fills and read_cache_file reads back. Separately, fingerprint_file
 * identifies a source by samples of its content, so its result does not depend on the path or
 * modification time.
 */
#include "media/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/jsnum.h"
#include "base/privtmp.h"
#include "base/relpath.h"
#include "base/text.h"
#include "base/files.h"
#include "base/result.h"

namespace vl {

namespace {

std::string sys_error(int code) { return std::strerror(code); }

// Owns its OpenSSL context, and copying is disabled because two owners would free it twice. Call
// finish once, after the last update; it finalises the context.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::vector<unsigned char> finish() {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    out.resize(len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A bare file name, or one directly under the root, has no folder to create.
Status make_parents(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return make_folders(path.substr(0, slash));
}


}  // namespace

Result<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  // Follows symbolic links, so time and size are those of the target while the stored path keeps
  // the link's name.
  if (::stat(path.c_str(), &st) != 0) return err(sys_error(errno));
  FileStamp s;
  // Seconds and nanoseconds are both turned into milliseconds: 10 s and 500000000 ns give 10500.
  s.mtime_ms = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
               static_cast<double>(st.st_mtim.tv_nsec) / 1000000.0;
  s.size = static_cast<uint64_t>(st.st_size);
  std::string base;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buf(4096);
    // ERANGE means the folder name did not fit, so the buffer doubles until it does.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return err(sys_error(errno));
      buf.resize(buf.size() * 2);
    }
    base = buf.data();
  }
  s.path = resolve_path(path, base);
  return s;
}

std::string file_stamp_key(const FileStamp& stamp) {
  return stamp.path + "|" + format_js_number(stamp.mtime_ms) + "|" +
         format_js_number(static_cast<double>(stamp.size));
}

std::string cache_key_hash(std::string_view key_text) {
  Digest d(EVP_sha1());
  d.update(key_text.data(), key_text.size());
  auto digest = d.finish();
  return hex_text(digest.data(), 8);
}

std::string shake_cache_key(const FileStamp& stamp) {
  // The suffix is part of the hashed text, so changing it gives each source a new key and entries
  // under the old one are no longer found.
  return cache_key_hash(file_stamp_key(stamp) + "|shake-v1");
}

std::string cache_file_path(const std::string& cache_dir, const std::string& hash,
                            std::string_view suffix) {
  return join_path({cache_dir, hash + std::string(suffix)});
}

Status write_atomic(const std::string& path, std::string_view bytes) {
  if (auto made = make_parents(path); !made.ok()) return made;
  // The temporary sits in the target's folder because rename cannot cross file systems. The
  // process id keeps separate processes from sharing a name.
  std::string temp = path + "." + std::to_string(::getpid()) + ".part";
  auto fd = create_exclusive(temp);
  if (!fd.ok() && errno == EEXIST) {
    // A leftover of an earlier process with our id (or a planted name): remove the name
    // itself (never what a link points to) and create afresh.
    ::unlink(temp.c_str());
    fd = create_exclusive(temp);
  }
  if (!fd.ok()) return err(sys_error(errno));
  if (!write_all_fd(fd.value(), bytes)) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd.value());
    ::unlink(temp.c_str());
    return err(sys_error(e));
  }
  // Closing can report a delayed write error, so it is checked before the rename makes the content
  // visible.
  if (::close(fd.value()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(sys_error(e));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(sys_error(e));
  }
  return {};
}

std::optional<std::string> read_cache_file(const std::string& path, uint64_t limit) {
  return read_regular_file(path, limit, false);
}

// Reads at most 1 MiB from each end plus the size, so a change confined to the middle of a larger
// file goes unnoticed if the size stays the same. In files under 2 MiB the two samples overlap,
// and up to 1 MiB they are identical.
Result<SourceFingerprint> fingerprint_file(const std::string& path, double duration) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(sys_error(e));
  }
  uint64_t s = static_cast<uint64_t>(st.st_size);
  size_t n = static_cast<size_t>(std::min<uint64_t>(s, 1048576));
  std::vector<unsigned char> head(n), tail(n);
  // Still 0 after a short read without a system error, which makes fail use the fixed message.
  int e = 0;
  auto fail = [&]() -> Result<SourceFingerprint> {
    ::close(fd);
    return err(e != 0 ? sys_error(e) : std::string("failed to fill whole buffer"));
  };
  if (read_fully(fd, head.data(), n, &e) != n) return fail();
  // n never exceeds s, so the offset cannot wrap below zero.
  if (::lseek(fd, static_cast<off_t>(s - n), SEEK_SET) < 0) {
    e = errno;
    return fail();
  }
  if (read_fully(fd, tail.data(), n, &e) != n) return fail();
  ::close(fd);

  unsigned char size_le[8];
  // Lowest byte first on any machine: a size of 256 gives 0, 1, then six zeros.
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<unsigned char>(s >> (8 * i));
  Digest sha256(EVP_sha256());
  sha256.update(head.data(), n);
  sha256.update(tail.data(), n);
  sha256.update(size_le, 8);
  auto d256 = sha256.finish();

  // Unlike the SHA-256 sample, this one also depends on the duration: 1000 bytes lasting 12.5 add
  // "1000|12.5".
  std::string tail_text = std::to_string(s) + "|" + format_js_number(duration);
  Digest sha1(EVP_sha1());
  sha1.update(head.data(), n);
  sha1.update(tail.data(), n);
  sha1.update(tail_text.data(), tail_text.size());
  auto d1 = sha1.finish();

  SourceFingerprint fp;
  fp.sha256Sample = hex_text(d256.data(), 6);
  fp.sha1Sample = hex_text(d1.data(), 6);
  fp.sizeBytes = s;
  return fp;
}

}  // namespace vl
