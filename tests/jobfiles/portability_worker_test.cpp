/*
 * Runs the program in its worker mode as a separate process and checks the exit status, the
 * silence on both output streams and the content of the result file. A worker call names an
 * operation, an input path and a result path; success exits 0 with the payload in the result file,
 * and the failures tried here exit 2. Expected digests are rebuilt from the input bytes with
 * sha256_hex and le64. The cloud flag, size cap and read limit tests call the functions in this
 * process instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jobfiles/digest.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/portability_worker.h"
#include "platform/file_flags.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// Lowest byte first whatever the host byte order: le64(3) is the byte 3 followed by seven zero
// bytes. The size is appended in this form before a sample is hashed.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A sparse file of the given size (reads as zeros).
void make_sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The mode flag must come first, so an empty args list still starts the worker, just without an
// operation.
vltest::ProcessResult worker(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--velloran-portability-worker"};
  full.insert(full.end(), args.begin(), args.end());
  return vltest::run_velloran(full);
}

TEST(PortabilityWorker, DigestsAndReads) {
  std::string dir = vltest::fresh_dir("worker");
  std::string big(3 * 1048576 + 17, '\0');
  // The pattern repeats every 8192 bytes, so with exactly 3 MiB the first and last MiB would be
  // identical. The extra 17 bytes shift the tail, and a digest that swapped head and tail would
  // not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  vltest::write_file(dir + "/abc.bin", "abc");
  vltest::write_file(dir + "/empty.bin", "");
  vltest::write_file(dir + "/big.bin", big);
  vltest::write_file(dir + "/job.xml", "<job/>");
  std::string head_tail = big.substr(0, 1048576) + big.substr(big.size() - 1048576);
  struct Case {
    std::string op, input, payload;
  } cases[] = {
      {"full", "abc.bin", sha256_hex("abc")},
      {"full", "empty.bin", sha256_hex("")},
      {"full", "big.bin", sha256_hex(big)},
      // Head and tail are both the whole 3 bytes, then the size.
      {"sample", "abc.bin", sha256_hex("abcabc" + le64(3)).substr(0, 12)},
      {"sample", "empty.bin", sha256_hex(le64(0)).substr(0, 12)},
      {"sample", "big.bin", sha256_hex(head_tail + le64(big.size())).substr(0, 12)},
      {"read", "job.xml", "<job/>"},
      {"read-own", "abc.bin", "abc"},
  };
  // The two trailing arguments must be accepted without changing the result.
  for (const auto& c : cases) {
    std::string result = dir + "/result-" + c.op + "-" + c.input;
    auto r = worker({c.op, dir + "/" + c.input, result, "extra", "ignored"});
    EXPECT_EQ(r.status, 0) << c.op << " " << c.input;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(vltest::read_file(result), c.payload) << c.op << " " << c.input;
  }
  // An existing result file is truncated, not appended to.
  std::string existing = dir + "/existing";
  // Longer than the 3-byte payload, so without truncation 97 old bytes would remain after "abc".
  vltest::write_file(existing, std::string(100, 'x'));
  ASSERT_EQ(worker({"read", dir + "/abc.bin", existing}).status, 0);
  EXPECT_EQ(vltest::read_file(existing), "abc");
}

TEST(PortabilityWorker, FailuresExitTwoAndWriteNothing) {
  std::string dir = vltest::fresh_dir("worker-fail");
  vltest::write_file(dir + "/f.bin", "data");
  ::mkdir((dir + "/folder").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}},
      {{"full"}},
      {{"full", dir + "/f.bin"}},  // no result path
      {{"Full", dir + "/f.bin", dir + "/r1"}},
      {{"hash", dir + "/f.bin", dir + "/r2"}},
      {{"full", dir + "/folder", dir + "/r3"}},
      {{"sample", dir + "/folder", dir + "/r4"}},
      {{"read", dir + "/folder", dir + "/r5"}},
      {{"full", dir + "/missing", dir + "/r6"}},
      {{"read-own", dir + "/missing", dir + "/r7"}},
      {{"full", dir + "/f.bin", dir + "/no/such/dir/r8"}},
  };
  // Every row that names a result uses its own path, so a stray file in the listing below points
  // to the row that left it.
  for (const auto& c : cases) {
    auto r = worker(c.args);
    EXPECT_EQ(r.status, 2) << (c.args.empty() ? "<none>" : c.args[0]);
    EXPECT_EQ(r.out + r.err, "");
  }
  auto left = vltest::list_dir(dir);
  EXPECT_EQ(left, (std::vector<std::string>{"f.bin", "folder"}));
}

TEST(PortabilityWorker, ReadLimitFollowsTheExtension) {
  std::string dir = vltest::fresh_dir("worker-limit");
  // 70 MiB lies between the 64 MiB cap for timeline XML and the 128 MiB cap for other files, so
  // "read" refuses one input and accepts the other. "read-own" takes the same .FCPXML file that
  // "read" refuses.
  const off_t size = 70 * 1048576;
  make_sparse(dir + "/big.FCPXML", size);
  make_sparse(dir + "/big.json", size);
  auto xml = worker({"read", dir + "/big.FCPXML", dir + "/r-xml"});
  EXPECT_EQ(xml.status, 2);
  EXPECT_FALSE(vltest::file_exists(dir + "/r-xml"));
  auto json = worker({"read", dir + "/big.json", dir + "/r-json"});
  EXPECT_EQ(json.status, 0);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/r-json").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  auto own = worker({"read-own", dir + "/big.FCPXML", dir + "/r-own"});
  EXPECT_EQ(own.status, 0);
  ASSERT_EQ(::stat((dir + "/r-own").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  for (const char* name : {"/r-json", "/r-own", "/big.FCPXML", "/big.json"}) ::unlink((dir + name).c_str());
}

TEST(PortabilityWorker, ResultLinkIsNotFollowed) {
  std::string dir = vltest::fresh_dir("worker-link");
  vltest::write_file(dir + "/in.bin", "payload");
  vltest::write_file(dir + "/victim", "keep me");
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (dir + "/result").c_str()), 0);
  EXPECT_EQ(worker({"read", dir + "/in.bin", dir + "/result"}).status, 2);
  EXPECT_EQ(vltest::read_file(dir + "/victim"), "keep me");
}

TEST(PortabilityWorker, CloudPlaceholdersAreRefused) {
  std::string dir = vltest::fresh_dir("worker-cloud");
  vltest::write_file(dir + "/f.bin", "abc");
  for (uint32_t flags : {0x40000000u, 0x00001000u}) {
    // The flags are captured by value because the installed source outlives this loop pass. It is
    // set in this process, where a spawned worker would not see it.
    set_file_flags_source([flags](const std::string&) { return std::optional<uint32_t>(flags); });
    EXPECT_FALSE(portability_payload("full", dir + "/f.bin").ok());
    EXPECT_FALSE(portability_payload("sample", dir + "/f.bin").ok());
  }
  // Other flags, or flags that cannot be read, do not refuse.
  set_file_flags_source([](const std::string&) { return std::optional<uint32_t>(0x2u); });
  EXPECT_TRUE(portability_payload("full", dir + "/f.bin").ok());
  set_file_flags_source([](const std::string&) { return std::optional<uint32_t>(); });
  EXPECT_TRUE(portability_payload("sample", dir + "/f.bin").ok());
  // The source is shared state, so it is cleared for later tests. The checks above are EXPECT, not
  // ASSERT, so a failure still reaches this line.
  set_file_flags_source({});
  EXPECT_EQ(*portability_payload("full", dir + "/f.bin"), sha256_hex("abc"));
}

// Letter case and a trailing slash do not matter, and only the last extension of the final path
// component counts: "x.xml.bak" and "/dir.xml/file" get the larger cap. A name that is only ".xml"
// has no extension.
TEST(JobFileRead, CapByExtension) {
  struct Case {
    std::string path;
    uint64_t cap;
  } cases[] = {
      {"/a/b.xml", 67108864},     {"/a/b.XML", 67108864},   {"b.FcpXml", 67108864},
      {"/a/b.xml/", 67108864},    {"/a/b.json", 134217728}, {"/a/.xml", 134217728},
      {"/a/..", 134217728},       {"/a/x.xml.bak", 134217728}, {"noext", 134217728},
      {"/dir.xml/file", 134217728},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_timeline_xml_path(c.path), c.cap) << c.path;
    EXPECT_EQ(job_file_read_cap(c.path), c.cap);
  }
}

TEST(JobFileRead, RegularFilesUnderTheLimit) {
  std::string dir = vltest::fresh_dir("jobread");
  vltest::write_file(dir + "/ten.txt", "0123456789");
  ::mkdir((dir + "/folder").c_str(), 0755);
  ASSERT_EQ(::symlink((dir + "/ten.txt").c_str(), (dir + "/link").c_str()), 0);
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(*read_job_file_limited(dir + "/ten.txt", 10), "0123456789");
  EXPECT_EQ(*read_job_file_limited(dir + "/link", 10), "0123456789");  // links are followed
  EXPECT_EQ(read_job_file_limited(dir + "/ten.txt", 9).error(), "This job file is too large to open safely.");
  EXPECT_EQ(read_job_file_limited(dir + "/folder", 100).error(), "This job file is not a regular file.");
  // A device is refused by its type, even though reading it would give no bytes and fit the limit.
  EXPECT_EQ(read_job_file_limited("/dev/null", 100).error(), "This job file is not a regular file.");
  EXPECT_EQ(read_job_file_limited(dir + "/missing", 100).error(), "No such file or directory");
}

}  // namespace
}  // namespace vl
