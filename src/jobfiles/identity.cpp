/*
 * Works out what a source clip is from its file status, two hashes and its path, and keeps both
 * hashes in process-wide tables. A lookup starts with stat, builds a key from canonical path, size
 * and modification time, and asks a worker only when the key has no answer yet, so a file whose
 * size or time changed is hashed afresh. Sampled fingerprints are kept only on success, while
 * whole-file hashes also keep failures and let callers wait for a computation under way. Each
 * table has its own mutex, which is released before a worker is asked. Relative paths end in
 * normalize_relative_path, which has the last word on validity.
 */
#include "jobfiles/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "jobfiles/worker_client.h"
#include "base/utf8.h"
#include "base/files.h"
#include "core/paths.h"
#include "core/parallel.h"

namespace vl {

namespace {

using nlohmann::json;

std::optional<struct stat> stat_following(const std::string& path) {
  struct stat st {};
  // Every stat failure gives none, so a missing file and an unreachable one look the same to
  // callers.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string key_for(const std::string& canonical, const struct stat& st) {
  uint64_t mtime_ns = 0;
  // A time before 1970 counts as 0, because casting negative seconds to unsigned would wrap.
  // Otherwise 1700000000 s and 5 ns give 1700000000000000005, which fits in 64 bits.
  if (st.st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  }
  return fmt::format("{}|{}|{}", canonical, static_cast<uint64_t>(st.st_size), mtime_ns);
}

// The sampled-fingerprint cache: one map, one lock, emptied whole at its limit.
struct SampledCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> map;
};
SampledCache& sampled_cache() {
  // Built on first use; the language makes that initialisation safe when several threads arrive at
  // once.
  static SampledCache cache;
  return cache;
}

// The whole-file hash table: one state per file key, and waiters for a computation under way.
struct FullHashEntry {
  // A new entry starts as computing, which is what makes other callers wait. It leaves that state
  // for failed or ready, and seed_full_hash can also turn a failed entry into a ready one.
  enum class State { computing, failed, ready } state = State::computing;
  std::string hash;
};
struct FullHashTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<std::string, FullHashEntry> map;
};
FullHashTable& full_hash_table() {
  static FullHashTable table;
  return table;
}

// The whole-file hash of a regular file whose status is known.
std::optional<std::string> full_hash_of(const std::string& path, const struct stat& st) {
  // The key comes from the status the caller passed in, not from a new stat, so the caller's
  // regular-file check and the key describe the same moment.
  const std::string key = key_for(canonical_or_given(path), st);
  auto& table = full_hash_table();
  {
    std::unique_lock<std::mutex> lock(table.mutex);
    // The entry is looked up again after each wake: one condition variable serves all keys, so the
    // wake may concern another file, and inserts made during the wait may have invalidated the
    // iterator.
    for (;;) {
      auto it = table.map.find(key);
      if (it == table.map.end()) break;
      if (it->second.state == FullHashEntry::State::ready) return it->second.hash;
      if (it->second.state == FullHashEntry::State::failed) return std::nullopt;
      table.changed.wait(lock);
    }
    // The placeholder goes in under the same lock that found the key absent, so a second caller
    // arriving now waits instead of starting its own computation.
    table.map[key] = FullHashEntry{};
  }
  // Failure is the starting outcome, so a file over the size limit is recorded as failed without
  // asking a worker, just like one whose worker failed.
  FullHashEntry outcome{FullHashEntry::State::failed, {}};
  if (static_cast<uint64_t>(st.st_size) <= kFullHashSizeLimit) {
    auto digest = fingerprint_via_worker(path, FingerprintKind::full, kFullHashDeadline);
    if (digest.ok()) outcome = {FullHashEntry::State::ready, *digest};
  }
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    table.map[key] = outcome;
  }
  // Waiters for different keys share this variable; waking just one could pick a thread whose key
  // has not changed and leave the right one asleep.
  table.changed.notify_all();
  if (outcome.state == FullHashEntry::State::ready) return outcome.hash;
  return std::nullopt;
}

// The parts of a "/"-separated text, without empty parts and ".".
std::vector<std::string> named_parts(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // A start equal to the size is still allowed and yields one empty part, which is dropped:
  // "a//b/" gives "a" and "b".
  while (start <= text.size()) {
    size_t end = std::min(text.find('/', start), text.size());
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// Path parts of an absolute path for relative_source_path: "\" read as "/", "." and empty parts
// dropped, ".." removing the part before it.
std::optional<std::vector<std::string>> absolute_parts(const std::string& path) {
  std::string text = utf8_lossy(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // Tested after the backslashes are turned, so a text starting with two backslashes is refused
  // like one starting with "//".
  if (text.empty() || text[0] != '/' || text.rfind("//", 0) == 0) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : named_parts(text)) {
    if (part != "..") {
      parts.push_back(std::move(part));
    } else if (!parts.empty()) {
      // A ".." with nothing before it is dropped, as the root has no parent: "/../a" gives just
      // "a".
      parts.pop_back();
    }
  }
  return parts;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> source_file_key(const std::string& path) {
  auto st = stat_following(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return key_for(canonical_or_given(path), *st);
}

size_t sampled_fingerprint_cache_size() {
  auto& cache = sampled_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.map.size();
}

void store_sampled_fingerprint(const std::string& key, const std::string& fingerprint) {
  auto& cache = sampled_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The check comes before the insert, so the map never exceeds the limit: with 50000 entries, the
  // next store leaves one. Replacing an existing key in a full map empties it too.
  if (cache.map.size() >= kSampledCacheLimit) cache.map.clear();
  cache.map[key] = fingerprint;
}

std::optional<std::string> fingerprint_cache_lookup(const std::string& path) {
  auto key = source_file_key(path);
  // Without a key the worker is still asked, but its answer is not cached. The lock ends with this
  // block, so two threads missing the same key may both compute it, and the later store wins.
  if (key) {
    auto& cache = sampled_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.map.find(*key);
    if (it != cache.map.end()) return it->second;
  }
  auto fingerprint = fingerprint_via_worker(path, FingerprintKind::sampled, kSampledFingerprintDeadline);
  if (!fingerprint.ok()) return std::nullopt;
  if (key) store_sampled_fingerprint(*key, *fingerprint);
  return *fingerprint;
}

std::optional<std::string> full_source_hash(const std::string& path) {
  auto st = stat_following(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return full_hash_of(path, *st);
}

void warm_source_fingerprints(const std::vector<std::string>& paths, bool full) {
  std::vector<std::string> distinct(paths);
  std::sort(distinct.begin(), distinct.end());
  // unique removes only neighbouring duplicates, hence the sort. With fewer than two paths left
  // there is nothing to share out, and the later lookup does the work itself.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() < 2) return;
  // A handful of threads, each with one worker process serving its share of the files.
  const size_t threads = std::min<size_t>({distinct.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
  std::atomic<size_t> next{0};
  auto work = [&] {
    PortabilityWorkerScope worker;  // one worker process serves this thread's share
    // fetch_add hands each index to one thread, so a slow file holds up only its own thread while
    // the others take the rest.
    for (size_t i = next.fetch_add(1); i < distinct.size(); i = next.fetch_add(1)) {
      if (!fingerprint_cache_lookup(distinct[i])) continue;
      if (full) (void)full_source_hash(distinct[i]);
    }
  };
  // The work refers to this function's locals, so it relies on run_on_threads returning only once
  // its threads are done.
  run_on_threads(threads, work);
}

void seed_full_hash(const std::string& path, const std::string& hash) {
  if (hash.empty()) return;
  auto key = source_file_key(path);
  if (!key) return;
  auto& table = full_hash_table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    // A missing key is created here as computing and made ready under the same lock, so no other
    // thread sees it half done. Callers waiting on an entry under way are woken below and take the
    // seeded hash.
    auto& entry = table.map[*key];
    if (entry.state == FullHashEntry::State::ready && !entry.hash.empty()) return;
    entry = {FullHashEntry::State::ready, hash};
  }
  table.changed.notify_all();
}

void adopt_recorded_full_hash(const json& object, const std::string& path) {
  if (!object.is_object()) return;
  auto text_of = [&](const char* key) -> std::string {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string full = text_of("fullFingerprintSha256");
  std::string fingerprint = text_of("fingerprint");
  auto size = object.find("sizeBytes");
  if (full.empty() || fingerprint.empty() || size == object.end() || !size->is_number_integer()) return;
  // A negative size would wrap when read as unsigned, -1 becoming 18446744073709551615, so it is
  // refused before the comparison.
  if (!size->is_number_unsigned() && size->get<int64_t>() < 0) return;
  auto st = stat_following(path);
  // The cheap size comparison comes first, so a file of another size never costs a worker run.
  if (!st || static_cast<uint64_t>(st->st_size) != size->get<uint64_t>()) return;
  std::string canonical = canonical_or_given(path);
  auto current = fingerprint_cache_lookup(canonical);
  if (current && *current == fingerprint) seed_full_hash(canonical, full);
}

std::optional<SourceIdentity> compute_source_identity(const std::string& source, const std::string& base,
                                                      const std::optional<std::string>& original,
                                                      double duration_seconds) {
  auto st = stat_following(source);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  {
    // Opened only to prove the file readable: a cached fingerprint would otherwise answer without
    // touching its contents.
    FdGuard fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
  }
  SourceIdentity identity;
  identity.size_bytes = static_cast<uint64_t>(st->st_size);
  const std::string canonical = canonical_or_given(source);
  auto fingerprint = fingerprint_cache_lookup(canonical);
  if (!fingerprint) return std::nullopt;
  identity.fingerprint = *fingerprint;
  auto canonical_st = stat_following(canonical);
  // A missing whole-file hash leaves the field empty and does not fail the identity, unlike a
  // missing sampled fingerprint.
  if (canonical_st && S_ISREG(canonical_st->st_mode)) {
    identity.full_fingerprint_sha256 = full_hash_of(canonical, *canonical_st).value_or("");
  }
  // NaN, infinities and negative durations all become 0.
  identity.duration_seconds = std::isfinite(duration_seconds) ? std::max(duration_seconds, 0.0) : 0.0;
  auto relative = relative_source_path_to_canonical(base, canonical);
  if (!relative) return std::nullopt;
  identity.source_relative = *relative;
  if (original && !original->empty()) {
    identity.original_source = *original;
  } else if (is_valid_utf8(source)) {
    // A source path that is not UTF-8 leaves the field empty, as JSON text cannot carry it.
    identity.original_source = source;
  }
  return identity;
}

void write_identity_fields(json& object, const SourceIdentity& identity) {
  if (!object.is_object()) return;
  // An empty hash is not written, so a value already in the object stays.
  if (!identity.fingerprint.empty()) object["fingerprint"] = identity.fingerprint;
  if (!identity.full_fingerprint_sha256.empty()) object["fullFingerprintSha256"] = identity.full_fingerprint_sha256;
  object["sizeBytes"] = identity.size_bytes;
  object["durationSeconds"] =
      std::isfinite(identity.duration_seconds) ? json(identity.duration_seconds) : json(nullptr);
  object["sourceRelative"] = identity.source_relative;
  auto it = object.find("originalSource");
  bool keep = it != object.end() && it->is_string() && !it->get<std::string>().empty();
  if (!keep) object["originalSource"] = identity.original_source;
}

std::optional<std::string> relative_source_path(const std::string& base, const std::string& target) {
  return relative_source_path_to_canonical(base, canonical_or_given(target));
}

std::optional<std::string> relative_source_path_to_canonical(const std::string& base, const std::string& canonical_target) {
  auto base_parts = absolute_parts(canonical_or_given(base));
  auto target_parts = absolute_parts(canonical_target);
  if (!base_parts || !target_parts) return std::nullopt;
  size_t common = 0;
  // With base /a/b/c and target /a/d/x.mov one part is common, so two ".." lead up and the result
  // is "../../d/x.mov". Equal paths give an empty text, which normalize_relative_path turns into
  // none.
  while (common < base_parts->size() && common < target_parts->size() &&
         (*base_parts)[common] == (*target_parts)[common]) {
    ++common;
  }
  std::string text;
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += '/';
    text += part;
  };
  for (size_t i = common; i < base_parts->size(); ++i) add("..");
  for (size_t i = common; i < target_parts->size(); ++i) add((*target_parts)[i]);
  return normalize_relative_path(text);
}

std::optional<std::string> normalize_relative_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text[0] == '/' || text.rfind("\\\\", 0) == 0) return std::nullopt;
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\')) {
    return std::nullopt;
  }
  std::string slashed(text);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::vector<std::string> kept;
  for (auto& part : named_parts(slashed)) {
    // A ".." removes only a real name before it; leading ones pile up, so "a/../../b" becomes
    // "../b".
    if (part == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else {
      kept.push_back(std::move(part));
    }
  }
  // A text that folds away entirely, such as "a/..", names no file.
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (const auto& part : kept) {
    // This also catches drive forms without a slash, such as "C:x", which pass the earlier test.
    if (part.find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace vl
