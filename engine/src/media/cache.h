#pragma once
// File identity of sources and the analysis cache files named after it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vl {

struct FileStamp {
  std::string path;     // resolved lexically against the current folder
  double mtime_ms = 0;  // modification time, milliseconds since the epoch (fractional)
  uint64_t size = 0;
};

struct SourceFingerprint {
  std::string sha256Sample;  // 12 lowercase hex digits
  std::string sha1Sample;    // 12 lowercase hex digits
  uint64_t sizeBytes = 0;
};

Result<FileStamp> file_stamp(const std::string& path);
// "{path}|{mtime}|{size}"
std::string file_stamp_key(const FileStamp& stamp);
// First 8 bytes of the SHA-1 of the key text, as 16 lowercase hex digits.
std::string cache_key_hash(std::string_view key_text);
// cache_key_hash(stamp key + "|shake-v1")
std::string shake_cache_key(const FileStamp& stamp);
// The cache folder joined with hash + suffix.
std::string cache_file_path(const std::string& cache_dir, const std::string& hash,
                            std::string_view suffix);

// Writes a file so readers see the old content, none, or all of the new: an exclusively
// created temporary beside it, then a rename. Creates missing parent folders.
Status write_atomic(const std::string& path, std::string_view bytes);

// Reads a cache file: only a regular file (symbolic links are not followed) under the size
// limit; anything else is a miss.
std::optional<std::string> read_cache_file(const std::string& path,
                                           uint64_t limit = 1ull << 30);

Result<SourceFingerprint> fingerprint_file(const std::string& path, double duration);

}  // namespace vl
