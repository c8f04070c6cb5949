#pragma once
// What the timeline writers need to know of a source file that the moments do not carry: its
// start timecode, drop-frame flag and usable audio, from one cached vl-probe run per version.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl {

struct MediaAudio {
  uint8_t channels = 0;  // 1 … 16
  uint32_t sample_rate = 0;
  bool operator==(const MediaAudio&) const = default;
};

struct MediaFacts {
  int64_t timecode_frames = 0;
  std::optional<MediaAudio> audio;
  bool drop_frame = false;
  bool rtmd_timecode = false;
  uint8_t audio_tracks = 0;
  bool operator==(const MediaFacts&) const = default;
};

// A source version: path (compared by components), size, modification time if known.
struct MediaFactsKey {
  std::string path;
  uint64_t size = 0;
  std::optional<std::pair<int64_t, int64_t>> mtime;  // seconds, nanoseconds
  bool operator<(const MediaFactsKey& other) const;
  bool operator==(const MediaFactsKey& other) const { return !(*this < other) && !(other < *this); }
};

using MediaFactsProvider = std::function<MediaFacts(const std::string& path)>;

// The record of one source, from the process-wide cache or one vl-probe run (at most 60 s).
// Never fails: whatever goes wrong gives the empty record.
MediaFacts probe_media_facts(const std::string& path);
// The same with a given probe program (empty: none recorded, nothing probed or stored).
MediaFacts probe_media_facts_with(const std::string& program, const std::string& path);
// The provider the timeline builder hands to the writers.
MediaFacts media_facts_provider(const std::string& path);
// The record from parsed probe output.
MediaFacts derive_media_facts(const nlohmann::json& probe);
// Every string "timecode" member with a ":" gets its last ":" turned into ";".
void mark_drop_frame_timecodes(nlohmann::json& value);
// The rtmd metadata's drop-frame bit: true or false when the file's tail or head decides,
// none when neither does (or the file cannot be read).
std::optional<bool> rtmd_drop_frame(const std::string& path);

// How long one probe may run.
inline constexpr int kMediaFactsProbeSeconds = 60;

}  // namespace vl
