#pragma once
// What the probe tells about one clip, and the test for which files are footage at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/media_classification.h"

namespace vl {

// The kinds' names as written out ("aac", "yuv422p10le", "m2ts", …).
std::string_view kind_name(AudioCodecKind kind);
std::string_view kind_name(VideoCodecKind kind);
std::string_view kind_name(PixelFormatKind kind);
std::string_view kind_name(ContainerKind kind);

inline constexpr const char* kUnreadableVideo = "Couldn't read this video file.";
inline constexpr const char* kNoVideoTrack = "This file has no video track Velloran can read.";

// Runs the probe program on the media file (under the media-tool runner: 60 s, 16 MiB of
// output) and classifies what it prints. A probe that cannot start gives the system's error
// text; one that fails, runs out of time or prints too much gives "Couldn't read this video
// file.".
Result<MediaClassification> probe_media_streams(const std::string& probe_program, const std::string& media_path);

// probe_media_streams for every file of a list, a few probes at a time (each probe a process
// that mostly waits); the answers come in the list's order.
std::vector<Result<MediaClassification>> probe_media_streams_list(const std::string& probe_program,
                                                                  const std::vector<std::string>& media_paths);

// Classifies the probe's JSON output for the media file at `media_path` (whose box structure
// is read for embedded XMP when it is an .mp4 or .mov).
Result<MediaClassification> classify_probe_json(std::string_view probe_json, const std::string& media_path);

// Whether a path names footage by its extension (hidden names never do).
bool is_supported_video_file(std::string_view path);

// "bt709", "bt2020", "smpte2084", "hlg", "unspecified" or "other" for a colour tag; none
// without one.
std::optional<std::string> colour_class(const std::optional<std::string>& tag);

}  // namespace vl
