#pragma once
// Reading an FCP7 xmeml timeline (version 4 or 5, as Premiere Pro exports it) back in: every
// usable video clip item becomes an imported clip with its source window, and every other one a
// skip record with one of nine reasons.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

// One element: local name, direct text (trimmed runs and CDATA), attributes by local name (a
// later duplicate wins), child elements in order.
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;

  const std::string* attribute(std::string_view local_name) const;
};

// The root elements of a document read under the import's rules (at most 512 open elements,
// the five predefined entities and character references only), or one of the document-level
// sentences.
Result<std::vector<XmlNode>> read_xml_tree(std::string_view text);

// One probe of a media file.
struct ClipProbe {
  double fps = 0;
  double frames = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ImportedClip {
  std::string file;
  std::string clip;
  std::string moment;
  std::string relative_dir;
  double duration = 0;
  double fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
  double in_s = 0;
  double out_s = 0;
  bool real_time = false;
  double timeline_fps = 0;  // the rate the clip item counts in (its own, else its sequence's); 0 unknown
  std::string flag;         // the grade its name gives ("ok", "review", "low"); empty when it gives none
};

struct SkipRecord {
  std::string clip;
  std::string reason;
};

struct XmemlImport {
  std::string source_path;
  std::string sequence_name;
  std::string output_dir;
  std::vector<ImportedClip> clips;
  uint64_t skipped = 0;
  std::map<std::string, uint64_t> skip_reasons;
  std::vector<SkipRecord> skip_details;
};

// Probes one media file: the first attempt (count_frames false) or the frame-counting second.
// An error is a run that failed; none is a run that gave no rate or frame count.
using ClipProber = std::function<Result<std::optional<ClipProbe>>(const std::string& path, bool count_frames)>;

inline constexpr int kProbeDeadlineSeconds = 60;
inline constexpr int kCountFramesDeadlineSeconds = 600;

// Runs vl-probe on the file through the media-tool runner (60 s for the first attempt, 600 s
// with -count_frames, standard output capped at 1 MiB); a deadline counts as a failed run.
Result<std::optional<ClipProbe>> probe_clip_media(const std::string& probe_program, const std::string& path, bool count_frames);
// The rate, frame count and size of the first stream of vl-probe's JSON; none when a rate or a
// frame count is missing.
std::optional<ClipProbe> parse_clip_probe(const nlohmann::json& output);

// The local path of a <pathurl> text: a file URL ("file://localhost/" taken as "file:///") or a
// plain path used unchanged; "invalid file URL" or "file URL is not local" otherwise.
Result<std::string> file_url_to_path(std::string_view text);

// n written in bijective base 26: 0 → "A", 25 → "Z", 26 → "AA", 701 → "ZZ", 702 → "AAA".
std::string moment_letters(uint64_t n);

// The whole reading: the document's clips in timeline order and its skip records, or one
// document-level sentence. Probes each media file at most twice (first attempt, then
// -count_frames), with the results cached for this call.
Result<XmemlImport> parse_xmeml(std::string_view text, const std::string& xml_path, const std::string& probe_program);
// The same with the probe supplied by the caller.
Result<XmemlImport> parse_xmeml(std::string_view text, const std::string& xml_path, const ClipProber& prober);

}  // namespace vl
