// Source identities and their caches: sampled fingerprints per file key, one whole-file hash
// per key across threads, remembered failures, the 8 GiB limit, adopted recorded hashes,
// identity fields and relative paths.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "jobfiles/identity.h"
#include "jobfiles/identity_support.h"
#include "jobfiles/jobfiles_support.h"
#include "platform/self_path.h"

namespace {

using nlohmann::json;

// Making the wrapper the program that workers start from leaves a line in the log for each
// operation, so a test can tell a cached answer from a computed one by counting lines.
struct CountedWorker {
  vltest::WorkerLog log;
  std::string dir = vltest::fresh_dir("identity");
  CountedWorker() { vl::set_self_executable_path(log.wrapper); }
  // The wrapper looks for "slow" and "fail" in the path, so the name chosen here also decides how
  // the worker behaves.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    vltest::write_file(path, bytes);
    return path;
  }
};

// Times are set outright, in whole seconds, so a changed file key does not depend on how quickly
// two writes follow each other or on how finely the file system keeps time.
void set_mtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(IdentityCaches, SampledFingerprintIsCachedPerFileKey) {
  CountedWorker w;
  std::string empty = w.file("empty.mov", "");
  EXPECT_EQ(vl::fingerprint_cache_lookup(empty), "af5570f5a181");
  EXPECT_EQ(vl::fingerprint_cache_lookup(empty), "af5570f5a181");
  // Two lookups and one logged start: the second answer came from the cache.
  EXPECT_EQ(w.log.starts("sample", empty), 1);

  // Same bytes, touched: a new key, fingerprinted again.
  std::string clip = w.file("clip.mov", "same bytes");
  set_mtime(clip, 1000000000);
  auto before = vl::source_file_key(clip);
  ASSERT_TRUE(vl::fingerprint_cache_lookup(clip));
  set_mtime(clip, 1000000001);
  EXPECT_NE(vl::source_file_key(clip), before);
  ASSERT_TRUE(vl::fingerprint_cache_lookup(clip));
  // One start for each of the two keys. The bytes are the same, so the cache goes by the key and
  // not by the content.
  EXPECT_EQ(w.log.starts("sample", clip), 2);

  // A missing file has no fingerprint (the worker fails).
  EXPECT_FALSE(vl::fingerprint_cache_lookup(w.dir + "/missing.mov"));
  // A folder gets no key at all, so nothing could be cached for it.
  EXPECT_FALSE(vl::source_file_key(w.dir));
}

TEST(IdentityCaches, StoringBeyondTheLimitEmptiesTheCacheFirst) {
  CountedWorker w;
  // The cache is shared by the whole process and may already hold entries from other tests.
  // Counting from its present size fills it exactly to the limit; counting from 0 could pass the
  // limit and empty it too early.
  for (size_t i = vl::sampled_fingerprint_cache_size(); i < vl::kSampledCacheLimit; ++i) {
    vl::store_sampled_fingerprint("filler|" + std::to_string(i), "000000000000");
  }
  ASSERT_EQ(vl::sampled_fingerprint_cache_size(), vl::kSampledCacheLimit);
  ASSERT_TRUE(vl::fingerprint_cache_lookup(w.file("one.mov", "x")));
  // The one entry left is the new one: a full cache is dropped as a whole, not entry by entry.
  EXPECT_EQ(vl::sampled_fingerprint_cache_size(), 1u);
}

TEST(IdentityCaches, ConcurrentWholeFileHashesStartOneWorker) {
  CountedWorker w;
  std::string bytes(3 * 1048576, 'v');
  std::string path = w.file("slow-clip.mov", bytes);  // the wrapper holds this worker for a second
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  std::optional<std::string> a, b;
  std::thread first([&] { a = vl::full_source_hash(path); });
  std::thread second([&] { b = vl::full_source_hash(path); });
  first.join();
  second.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a, vl::sha256_hex(bytes));
  // Whichever thread comes first starts the worker; the other gets the same hash without a start
  // of its own.
  EXPECT_EQ(w.log.starts("full", path), 1);
}

// The wrapper logs the operation and then exits with 3 because the name holds "fail". Failed runs
// are therefore counted too, and a second call that adds no line shows that the failure was
// remembered.
TEST(IdentityCaches, FailedWholeFileHashIsNotRetriedForTheSameFile) {
  CountedWorker w;
  std::string path = w.file("fail-clip.mov", "bytes");
  EXPECT_FALSE(vl::full_source_hash(path));
  EXPECT_FALSE(vl::full_source_hash(path));
  EXPECT_EQ(w.log.starts("full", path), 1);
  // Once the file changes, its new key is hashed again (and fails again here).
  set_mtime(path, 1200000000);
  EXPECT_FALSE(vl::full_source_hash(path));
  EXPECT_EQ(w.log.starts("full", path), 2);
  // A folder or a missing path starts nothing.
  EXPECT_FALSE(vl::full_source_hash(w.dir));
  EXPECT_FALSE(vl::full_source_hash(w.dir + "/missing"));
  // Without an input the count covers the "full" runs of all paths, so a start for the folder or
  // the missing path would show up here.
  EXPECT_EQ(w.log.starts("full"), 2);
}

// The limit is inclusive: 8589934592 bytes are still hashed, one byte more is not. Sparse files
// reach these sizes without filling the disk.
TEST(IdentityCaches, WholeFileLimitIsEightGiB) {
  CountedWorker w;
  std::string at_limit = w.dir + "/at-limit.mov";
  std::string above = w.dir + "/above-limit.mov";
  vltest::make_sparse_file(at_limit, static_cast<off_t>(vl::kFullHashSizeLimit));
  vltest::make_sparse_file(above, static_cast<off_t>(vl::kFullHashSizeLimit + 1));

  auto big = vl::compute_source_identity(above, w.dir, std::nullopt, 1.0);
  ASSERT_TRUE(big);
  // Above the limit the identity is still produced. Its whole-file hash stays empty, and the
  // sampled fingerprint has to identify the file.
  EXPECT_EQ(big->full_fingerprint_sha256, "");
  EXPECT_EQ(big->size_bytes, vl::kFullHashSizeLimit + 1);
  EXPECT_EQ(w.log.starts("full", above), 0);
  EXPECT_EQ(w.log.starts("sample", above), 1);

  // Exactly 8 GiB goes to the worker (whether it finishes within its 30 s depends on the
  // machine; on an idle one it does).
  auto whole = vl::full_source_hash(at_limit);
  // The wrapper writes its line before the real worker starts, so this count holds even if the
  // hash does not finish in time.
  EXPECT_EQ(w.log.starts("full", at_limit), 1);
  if (whole) {
    EXPECT_EQ(whole->size(), 64u);
  }
}

TEST(IdentityCaches, RecordedWholeFileHashIsAdoptedOnlyForTheUnchangedFile) {
  CountedWorker w;
  std::string path = w.file("kept.mov", "recorded clip");
  std::string fingerprint = *vl::fingerprint_cache_lookup(path);
  // This is deliberately not the real hash of the content: when it comes back later, it can only
  // have come from the record.
  const std::string recorded(64, 'a');
  json row = {{"fullFingerprintSha256", recorded}, {"fingerprint", fingerprint}, {"sizeBytes", 13}};

  // Each row copies the good record and changes one field, so each refusal has a single cause. The
  // float 13.0 equals the size 13 and is still refused, because the size has to be an integer in
  // the JSON.
  struct Case {
    const char* name;
    json row;
  } refused[] = {
      {"size as a float", [&] { json r = row; r["sizeBytes"] = 13.0; return r; }()},
      {"other fingerprint", [&] { json r = row; r["fingerprint"] = "0123456789ab"; return r; }()},
      {"other size", [&] { json r = row; r["sizeBytes"] = 14; return r; }()},
      {"empty whole hash", [&] { json r = row; r["fullFingerprintSha256"] = ""; return r; }()},
  };
  std::string other = w.file("other.mov", "recorded clip");  // same bytes, another file key
  for (const auto& c : refused) {
    vl::adopt_recorded_full_hash(c.row, other);
  }
  // This call computes and keeps the real hash for the copy. Done on the first file, it would
  // leave a ready entry there, and the adoption tested next could not take effect.
  EXPECT_EQ(vl::full_source_hash(other), vl::sha256_hex("recorded clip")) << "nothing was seeded";

  vl::adopt_recorded_full_hash(row, path);
  EXPECT_EQ(vl::full_source_hash(path), recorded);
  EXPECT_EQ(w.log.starts("full", path), 0);
  // A ready entry is kept by a later seed.
  vl::seed_full_hash(path, std::string(64, 'b'));
  EXPECT_EQ(vl::full_source_hash(path), recorded);
}

TEST(SourceIdentity, ComputedFieldsAndFieldsWritten) {
  CountedWorker w;
  std::string clip = w.file("clip.mov", "0123456789");
  // The job folder need not exist: the relative path goes one step up from it, giving ../clip.mov.
  // The duration of -3 becomes 0, and with no original given the source path itself is recorded.
  auto id = vl::compute_source_identity(clip, w.dir + "/job", std::nullopt, -3.0);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->fingerprint, *vl::fingerprint_cache_lookup(clip));
  EXPECT_EQ(id->full_fingerprint_sha256, vl::sha256_hex("0123456789"));
  EXPECT_EQ(id->size_bytes, 10u);
  EXPECT_EQ(id->duration_seconds, 0.0);
  EXPECT_EQ(id->source_relative, "../clip.mov");
  EXPECT_EQ(id->original_source, clip);

  auto nan_duration = vl::compute_source_identity(clip, w.dir, std::string("orig.mov"), std::nan(""));
  ASSERT_TRUE(nan_duration);
  EXPECT_EQ(nan_duration->duration_seconds, 0.0);
  EXPECT_EQ(nan_duration->original_source, "orig.mov");
  // A base folder equal to the source's path leaves nothing to express.
  EXPECT_FALSE(vl::compute_source_identity(clip, clip, std::nullopt, 1.0));
  EXPECT_FALSE(vl::compute_source_identity(w.dir, w.dir, std::nullopt, 1.0));

  // A folder whose name holds ":" cannot be part of a relative path.
  ASSERT_EQ(::mkdir((w.dir + "/Card:01").c_str(), 0755), 0);
  // Seen from the job folder this clip would be ../Card:01/a.mov. From inside the card folder it
  // is just a.mov, with no colon left in it.
  std::string colon = w.file("Card:01/a.mov", "abc");
  EXPECT_FALSE(vl::compute_source_identity(colon, w.dir + "/job", std::nullopt, 1.0));
  // ... unless the base folder lies inside it too.
  auto inside = vl::compute_source_identity(colon, w.dir + "/Card:01", std::nullopt, 1.0);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->source_relative, "a.mov");

  // The values fill the fields in declaration order: fingerprint, whole-file hash, relative path,
  // original source, size and duration.
  vl::SourceIdentity written{"fp", "", "clips/a.mov", "new.mov", 42, 2.5};
  json kept = {{"originalSource", "first.mov"}, {"fullFingerprintSha256", "old"}};
  vl::write_identity_fields(kept, written);
  // An empty whole-file hash does not erase the recorded "old", and an original source already in
  // the row wins over the new one.
  EXPECT_EQ(kept, (json{{"originalSource", "first.mov"},
                        {"fullFingerprintSha256", "old"},
                        {"fingerprint", "fp"},
                        {"sizeBytes", 42},
                        {"durationSeconds", 2.5},
                        {"sourceRelative", "clips/a.mov"}}));
  json replaced = {{"originalSource", ""}};
  // JSON has no number for infinity, so the duration is written as null.
  written.duration_seconds = INFINITY;
  written.fingerprint = "";
  vl::write_identity_fields(replaced, written);
  // An empty original source counts as absent and is filled in, unlike "first.mov" above.
  EXPECT_EQ(replaced["originalSource"], "new.mov");
  EXPECT_TRUE(replaced["durationSeconds"].is_null());
  EXPECT_FALSE(replaced.contains("fingerprint"));
}

// Paths are worked out as text. In a/../../x the first ".." cancels a and the second has nothing
// left to cancel, so it stays: ../x. A path that cancels out completely, such as a/.., gives no
// value, as do absolute paths and those holding a colon or a zero byte.
TEST(SourceIdentity, RelativePaths) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } normal[] = {
      {"a/./b/../c", "a/c"},        {"../../x", "../../x"},     {"a/../../x", "../x"},
      {"C:\\clips\\a.mov", {}},     {"c:/clips/a.mov", {}},     {"/abs/a.mov", {}},
      {"\\\\server\\share", {}},    {"", {}},                   {"a/..", {}},
      {"./", {}},                   {"a\\b\\c.mov", "a/b/c.mov"}, {"x/y:z/a.mov", {}},
      {std::string("a\0b", 3), {}}, {"..//a//", "../a"},
  };
  for (const auto& c : normal) EXPECT_EQ(vl::normalize_relative_path(c.text), c.want) << c.text;

  // The base is tidied before the comparison: /nowhere/job/x/.. is /nowhere/job, from which
  // /nowhere/a.mov is one step up. A relative base or one starting with two slashes gives no path.
  struct Pair {
    std::string base, target;
    std::optional<std::string> want;
  } relative[] = {
      {"/nowhere/job", "/nowhere/job/clips/a.mov", "clips/a.mov"},
      {"/nowhere/job", "/nowhere/footage/a.mov", "../footage/a.mov"},
      {"/nowhere/job/x/..", "/nowhere/a.mov", "../a.mov"},
      {"relative/job", "/nowhere/a.mov", {}},
      {"//net/job", "/nowhere/a.mov", {}},
      {"/nowhere/job", "/nowhere/job", {}},
  };
  for (const auto& c : relative) EXPECT_EQ(vl::relative_source_path(c.base, c.target), c.want) << c.base << " " << c.target;
}

}  // namespace
