#pragma once
// What a source clip is, independent of where it lies: its sampled fingerprint, whole-file
// SHA-256, size, duration and path relative to a base folder, with the two process-wide caches
// (sampled fingerprints, whole-file hashes) behind them. All hashing runs in the portability
// worker; no operation here reports an error (a missing piece is none or empty).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl {

struct SourceIdentity {
  std::string fingerprint;               // sampled fingerprint, 12 hex digits
  std::string full_fingerprint_sha256;   // 64 hex digits, or empty when unknown
  std::string source_relative;           // "/"-separated, relative to the base folder
  std::string original_source;
  uint64_t size_bytes = 0;
  double duration_seconds = 0;
};

// Files larger than this are never hashed whole.
inline constexpr uint64_t kFullHashSizeLimit = 8589934592ULL;  // 8 GiB
// The sampled-fingerprint cache is emptied when a store would go beyond this many entries.
inline constexpr size_t kSampledCacheLimit = 50000;

// "<canonical path>|<size>|<mtime ns>" for a regular file (links followed); none otherwise.
std::optional<std::string> source_file_key(const std::string& path);

// The sampled fingerprint, from the cache when the file is unchanged, else from a worker.
std::optional<std::string> fingerprint_cache_lookup(const std::string& path);
// The whole-file SHA-256: computed at most once per file key and process (other callers wait
// for that one computation); a failure is remembered for the key.
std::optional<std::string> full_source_hash(const std::string& path);
// Fills the fingerprint caches for many sources at once: each distinct path gets its sampled
// fingerprint (and, with `full`, its whole-file hash) on one of a few threads, so that the
// lookups that follow one by one find them ready. Failures are left for those lookups.
void warm_source_fingerprints(const std::vector<std::string>& paths, bool full);
// Records a known whole-file hash for the file (an existing ready entry is kept).
void seed_full_hash(const std::string& path, const std::string& hash);

// The identity of a source file; none when it is missing, not a regular file, unreadable, has
// no fingerprint, or its path cannot be expressed relative to the base folder.
std::optional<SourceIdentity> compute_source_identity(const std::string& source, const std::string& base,
                                                      const std::optional<std::string>& original,
                                                      double duration_seconds);
// Stores the identity's fields into a session row or manifest moment; a non-empty
// "originalSource" already there is kept.
void write_identity_fields(nlohmann::json& object, const SourceIdentity& identity);
// Seeds the whole-file hash a job recorded for the path, when the file still has the recorded
// size and sampled fingerprint.
void adopt_recorded_full_hash(const nlohmann::json& object, const std::string& path);

// The target's path relative to the base folder (both canonicalised when possible); none when
// either is not absolute or the result is not a valid relative path.
std::optional<std::string> relative_source_path(const std::string& base, const std::string& target);
// The same for a target that is canonical already (only the base is canonicalised).
std::optional<std::string> relative_source_path_to_canonical(const std::string& base, const std::string& canonical_target);
// A relative path with ".", empty parts and inner ".." folded away; none for an empty,
// absolute or drive-letter text, a NUL byte, or a part holding ":".
std::optional<std::string> normalize_relative_path(std::string_view text);

// The names the projects code uses for the same operations.
inline constexpr auto& compute_source_identities = compute_source_identity;
inline constexpr auto& identity_fields_from_json = write_identity_fields;
inline constexpr auto& source_identity = adopt_recorded_full_hash;

// For tests: the number of cached sampled fingerprints, and a store under a given key.
size_t sampled_fingerprint_cache_size();
void store_sampled_fingerprint(const std::string& key, const std::string& fingerprint);

}  // namespace vl
