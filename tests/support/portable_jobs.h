#pragma once
// Job folders for the portability tests: real small clips as sources (one lavfi clip, each copy
// given its own trailer so that every source has its own identity), session rows and manifest
// moments carrying identities computed from the files, and XML selects files that point at them.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vltest {

// The shared one-second clip the sources are copied from (generated once).
std::string portable_base_clip();
// Writes a copy of the base clip to `path` with a trailer unique to `variant`.
void place_source(const std::string& path, int variant);
// The identity fields a job records for a source file (computed through the staged worker):
// fingerprint, fullFingerprintSha256 (when asked), sizeBytes, durationSeconds, sourceRelative,
// originalSource.
nlohmann::json recorded_identity(const std::string& source, const std::string& job, bool full_hash = true);

struct PortableJob {
  std::string root;                  // holds the job and its footage folder
  std::string job;                   // root/Job
  std::string footage;               // root/footage
  std::vector<std::string> sources;  // the recorded source paths
};

struct PortableJobOptions {
  int sources = 1;
  bool manifest = true;    // Job.vlmoments with one moment per source
  bool session = true;     // data/session.json with one row per source
  bool full_hash = true;   // record whole-file hashes too
};

PortableJob make_portable_job(const std::string& label, const PortableJobOptions& options = {});
// Moves the footage folder to root/<name>; the new path of each source, in order.
std::vector<std::string> move_footage(PortableJob& job, const std::string& name);

// A selects FCPXML whose assets point at the given paths (file URLs), with size and fingerprint
// metadata when given.
struct XmlAsset {
  std::string path;
  std::string size_bytes;   // empty: no metadata
  std::string fingerprint;
};
std::string selects_fcpxml(const std::vector<XmlAsset>& assets);
// An xmeml file with one pathurl per path.
std::string selects_xmeml(const std::vector<std::string>& paths);

// A "file://" URL of an absolute path with every byte outside [A-Za-z0-9/._-] percent-encoded.
std::string file_url(const std::string& path);

}  // namespace vltest
