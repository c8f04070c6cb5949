// File identity, cache keys, atomic writes and cache reads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "media/cache.h"
#include "support/fixtures.h"

namespace vl {
namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return hex_text(d, n);
}

TEST(CacheKeys, HashStampAndShakeKey) {
  // The expected text is the first 16 hex digits of the well-known SHA-1 digest of "abc", so a key
  // carries 64 bits of the hash.
  EXPECT_EQ(cache_key_hash("abc"), "a9993e364706816a");
  FileStamp s{"/Volumes/A/clip.mov", 1712345678901.123, 734003200};
  EXPECT_EQ(file_stamp_key(s), "/Volumes/A/clip.mov|1712345678901.123|734003200");
  // The suffix is hashed together with the stamp, so changing it gives a source a new shake key
  // even when the file is untouched.
  EXPECT_EQ(shake_cache_key(s), cache_key_hash(file_stamp_key(s) + "|shake-v1"));
  EXPECT_EQ(cache_file_path("/c/", "0123456789abcdef", ".vlm"), "/c/0123456789abcdef.vlm");
}

TEST(CacheKeys, StampOfARealFile) {
  std::string dir = vltest::fresh_dir("cache-stamp");
  std::string f = dir + "/clip.mov";
  vltest::write_file(f, "12345");
  // With the folder x in place, the dotted path used below is also valid to the kernel, so the
  // result does not depend on when the dots are removed.
  mkdir((dir + "/x").c_str(), 0755);
  // The first entry is the access time and the second the modification time. Half a second is
  // 500000000 ns, so the key expects 1712345678 * 1000 + 500 = 1712345678500 ms.
  timespec times[2] = {{1712345678, 500000000}, {1712345678, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto st = file_stamp(dir + "/./x/../clip.mov");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value().path, f);  // resolved lexically
  EXPECT_EQ(st.value().size, 5u);
  EXPECT_EQ(file_stamp_key(st.value()), f + "|1712345678500|5");
  // Touching the source changes the key.
  timespec later[2] = {{1712345679, 0}, {1712345679, 0}};
  utimensat(AT_FDCWD, f.c_str(), later, 0);
  EXPECT_NE(file_stamp_key(file_stamp(f).value()), f + "|1712345678500|5");
  EXPECT_FALSE(file_stamp(dir + "/missing").ok());
}

TEST(CacheFingerprint, SizesAroundOneMebibyte) {
  std::string dir = vltest::fresh_dir("cache-fp");
  for (size_t size : {size_t(0), size_t(1000), size_t(1048576), size_t(1048577)}) {
    std::string bytes(size, '\0');
    // The pattern repeats after 251 bytes, so a sample that starts one byte late has different
    // content and a wrong offset shows up in the hash.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    std::string path = dir + "/f" + std::to_string(size);
    vltest::write_file(path, bytes);
    auto fp = fingerprint_file(path, 12.5);
    ASSERT_TRUE(fp.ok()) << size;
    // Head and tail samples are each at most 1 MiB and may overlap. A 1000-byte file is hashed
    // twice over, and at 1048577 bytes the tail starts at byte 1. An empty file leaves just the
    // eight length bytes.
    size_t n = std::min<size_t>(size, 1048576);
    std::string le(8, '\0');
    // The length goes in low byte first: 1048577 is 0x100001 and becomes 01 00 10 followed by five
    // zero bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((uint64_t(size) >> (8 * i)) & 0xFF);
    std::string expect = sha256_hex(bytes.substr(0, n) + bytes.substr(size - n) + le).substr(0, 12);
    EXPECT_EQ(fp.value().sha256Sample, expect) << size;
    EXPECT_EQ(fp.value().sha1Sample.size(), 12u);
    EXPECT_EQ(fp.value().sizeBytes, size);
  }
  EXPECT_FALSE(fingerprint_file(dir + "/missing", 1).ok());
}

TEST(CacheWrite, AtomicWriteCreatesFoldersAndLeavesNoPartial) {
  std::string dir = vltest::fresh_dir("cache-write");
  std::string path = dir + "/a/b/c.vlm";
  ASSERT_TRUE(write_atomic(path, "one").ok());
  EXPECT_EQ(vltest::read_file(path), "one");
  ASSERT_TRUE(write_atomic(path, "two").ok());
  EXPECT_EQ(vltest::read_file(path), "two");
  EXPECT_EQ(vltest::list_dir(dir + "/a/b"), std::vector<std::string>{"c.vlm"});

  // A planted link under the temporary name is replaced, never written through.
  std::string victim = dir + "/victim";
  vltest::write_file(victim, "keep");
  // This has to match the temporary name write_atomic builds from target path and process id. With
  // another name the link would not be in the way and the checks below would prove nothing.
  std::string temp = path + "." + std::to_string(getpid()) + ".part";
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(write_atomic(path, "three").ok());
  EXPECT_EQ(vltest::read_file(victim), "keep");
  EXPECT_EQ(vltest::read_file(path), "three");

  // Root ignores the folder's permission bits, so the refusal can be tested only as an ordinary
  // user.
  if (geteuid() != 0) {
    std::string ro = dir + "/ro";
    mkdir(ro.c_str(), 0555);
    EXPECT_FALSE(write_atomic(ro + "/x.vlm", "data").ok());
    EXPECT_FALSE(vltest::file_exists(ro + "/x.vlm"));
  }
}

TEST(CacheRead, OnlyRegularFilesUnderTheLimit) {
  std::string dir = vltest::fresh_dir("cache-read");
  vltest::write_file(dir + "/ok", "data");
  EXPECT_EQ(read_cache_file(dir + "/ok").value_or("?"), "data");
  EXPECT_FALSE(read_cache_file(dir + "/missing"));
  EXPECT_FALSE(read_cache_file(dir));  // a folder
  // The file holds four bytes. Over the limit it is refused as a whole, not cut to three.
  EXPECT_FALSE(read_cache_file(dir + "/ok", 3));
  symlink((dir + "/ok").c_str(), (dir + "/link").c_str());
  EXPECT_FALSE(read_cache_file(dir + "/link"));
  mkfifo((dir + "/fifo").c_str(), 0600);
  EXPECT_FALSE(read_cache_file(dir + "/fifo"));  // never blocks on a pipe
}

}  // namespace
}  // namespace vl
