#pragma once
// The loaded job's originals records (data/originals.json): the originals found, keyed by text,
// and the links that tie analysed proxies to them; and what the watch task's proxy search needs.
// Filled in by the originals subsystem.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace vl {

// A media file as last seen: its size in bytes and modification time in nanoseconds since
// 1970-01-01 UTC.
struct FileChangeStamp {
  uint64_t size = 0;
  int64_t modified = 0;
  bool operator==(const FileChangeStamp&) const = default;
};

// One camera original: its path, the folder it lies in and its format label.
struct OriginalRecord {
  std::string path;
  std::string folder;
  std::string format;
};

struct OriginalLink {
  std::string original_path;
};

// One job's originals, keyed by the original's path.
struct JobOriginals {
  std::map<std::string, OriginalRecord> originals;
};

struct OriginalsStore {
  std::map<std::string, OriginalRecord> originals;  // ascending byte order of the keys
  std::map<std::string, OriginalLink> links;
  // The jobs whose camera originals still wait for proxies, by output folder text, each with a
  // copy of its originals as the last originals operation left them. The watch task searches
  // near these originals for proxies.
  std::map<std::string, JobOriginals> job_stores;
  // Media files the originals code has already seen near those originals; never cleared.
  std::unordered_map<std::string, FileChangeStamp> seen_files;
};

}  // namespace vl
