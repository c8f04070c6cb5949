#pragma once
// The loaded job's originals records (data/originals.json): the originals found, keyed by
// text, and the links that tie analysed proxies to them. Filled in by the originals subsystem.
#include <map>
#include <string>

namespace vl {

struct OriginalRecord {
  std::string path;
  std::string folder;
  std::string format;
};

struct OriginalLink {
  std::string original_path;
};

struct OriginalsStore {
  std::map<std::string, OriginalRecord> originals;  // ascending byte order of the keys
  std::map<std::string, OriginalLink> links;
};

}  // namespace vl
