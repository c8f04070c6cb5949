#pragma once
// Camera-original signals of a media file: which RAW originals its metadata names, its start
// timecode and its reel. Filled from probe tags and XMP packets (sidecar files or embedded).
#include <string>
#include <string_view>
#include <vector>

namespace vl {

struct OriginSignals {
  // File names of camera RAW originals (lower case, ending in .r3d, .braw, .crm, .ari or
  // .mxf), each once, in the order first found.
  std::vector<std::string> origins;
  std::string timecode;  // trimmed, letter case kept; a later non-empty value replaces it
  std::string reel;      // trimmed and lower-cased; a later non-empty value replaces it
};
// The media classification's name for the same record.
using OriginalsSignals = OriginSignals;

// Looks at one (key, value) pair of probe tags or XMP properties and records the original
// names, timecode and reel it recognises. Inside an XMP history or derived-from structure
// (`in_history`) every value is searched for original names. Never fails.
void xmp_original_signals(OriginalsSignals& signals, std::string_view key, std::string_view value,
                          bool in_history = false);

// Reads the XMP packet in `text` (from "<x:xmpmeta", else "<xmpmeta", else "<rdf:RDF", else the
// start) and hands every attribute and element text to xmp_original_signals. At most 100,000
// reader events; a malformed document contributes what came before the fault. Never fails.
void parse_xmp_sidecar(std::string_view text, OriginalsSignals& signals);

}  // namespace vl
