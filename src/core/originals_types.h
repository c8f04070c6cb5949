#pragma once
// A job's originals store (data/originals.json): the camera originals found, the links from
// analysed proxies to them, the review rows, the proxy folders with the user's answers, search
// notes and the folders chosen as originals folders. Also the originals part of the runtime state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vl {

// The job's answers file (proxy folders and their originals folders), below the job folder.
inline constexpr const char* kDecisionsFile = "data/originals-decisions.json";

// Nanoseconds since 1970-01-01 UTC.
using StampNanos = unsigned __int128;

// A media file as last seen: its size in bytes and modification time.
struct FileChangeStamp {
  uint64_t size = 0;
  StampNanos modified = 0;
  bool operator==(const FileChangeStamp&) const = default;
};

// One camera original file.
struct Original {
  std::string path;
  std::string stem;  // file name without extension, lower-case
  std::string folder;
  uint64_t size = 0;
  bool sidecar_present = false;
  std::optional<std::string> sidecar_path;
  std::string format;    // camera RAW format label
  std::string timecode;  // start timecode from the sidecar, or empty
  std::string reel;      // reel name from the sidecar, or empty
  bool operator==(const Original&) const = default;
};

// An analysed proxy stands for one original.
struct Link {
  std::string original_path;
  std::string matched_by;    // "xmp-origin", "timecode-reel", "stem", "folder" or "manual"
  std::string confirmed_at;  // RFC 3339 in UTC, kept as text
  std::string confidence = "confirmed";
  bool operator==(const Link&) const = default;
};

// One graded or reviewed row of the originals review.
struct MatchRow {
  std::string analysed_path;
  std::optional<std::string> original_path;
  std::string matched_by;
  std::string confidence;
  std::vector<std::string> candidates;  // best first
  bool sidecar_present = false;
  bool reviewed = false;
  std::string search_scope;  // "near", "outward" or empty
  bool operator==(const MatchRow&) const = default;
};

// One folder of proxies and the user's answer for it.
struct ProxySet {
  std::string folder;
  std::string signal;
  std::string answer;  // "originals", "located", "asked" or empty
  bool operator==(const ProxySet&) const = default;
};

// Maps are ordered by the bytes of their keys.
struct OriginalsStore {
  int version = 2;
  std::map<std::string, Original> originals;  // by the original's path
  std::map<std::string, Link> links;          // by the analysed proxy's path
  std::map<std::string, MatchRow> reviews;    // by analysedPath
  std::map<std::string, ProxySet> proxy_sets;  // by folder
  std::vector<std::string> search_notes;
  std::vector<std::string> manual_folders;  // sorted, without duplicates
  bool operator==(const OriginalsStore&) const = default;
};

// The user's answer for one folder of proxies (data/originals-decisions.json): "originals" (the
// folder's media are the originals themselves), "located" or "asked"; readers only ever test for
// "originals".
struct FolderAnswer {
  std::string decision;
  std::vector<std::string> originals_folders;
  bool operator==(const FolderAnswer&) const = default;
};

// The originals part of the runtime state, behind one lock for the life of the process.
struct OriginalsRuntime {
  // The data/originals-decisions.json whose answers folder_answers holds, and those answers by
  // folder text (one job's at a time).
  std::optional<std::string> answers_file;
  std::map<std::string, FolderAnswer> folder_answers;
  // Each job's store as the last originals operation left it, by job folder text. The watch task
  // searches near the originals of these jobs for proxies.
  std::map<std::string, OriginalsStore> job_stores;
  // Media files the originals code has already seen near those originals; emptied when another job
  // is loaded or a job's remembered originals are forgotten.
  std::unordered_map<std::string, FileChangeStamp> seen_files;
};

}  // namespace vl
