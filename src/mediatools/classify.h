#pragma once
// What the probe tells about one clip, and the test for which files are footage at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "originals/xmp.h"
#include "base/result.h"

namespace vl {

enum class AudioCodecKind { aac, pcm, opus, mp3, other, unknown };
enum class VideoCodecKind { h264, hevc, prores, dnxhd, dnxhr, av1, other, unknown };
enum class PixelFormatKind { yuv420p, yuv420p10le, yuv422p10le, yuv444p10le, nv12, p010le, other, unknown };
enum class ContainerKind { mp4, mov, mxf, mts, m2ts, mkv, avi, other, unknown };

// The kinds' names as written out ("aac", "yuv422p10le", "m2ts", …).
std::string_view kind_name(AudioCodecKind kind);
std::string_view kind_name(VideoCodecKind kind);
std::string_view kind_name(PixelFormatKind kind);
std::string_view kind_name(ContainerKind kind);

struct ColourTags {
  std::optional<std::string> colour_primaries;
  std::optional<std::string> colour_transfer;
  std::optional<std::string> colour_matrix;
};

struct MediaClassification {
  OriginalsSignals signals;
  std::string codec_name;        // of the last video stream
  std::string profile;
  std::string codec_tag_string;
  std::optional<std::string> creation_time;  // the container's tag, as the probe wrote it
  std::optional<ColourTags> colour;          // absent when all three tags are
  double duration_seconds = 0;
  double fps = 25;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t audio_sample_rate_hz = 0;
  bool has_audio = false;
  bool drone = false;
  AudioCodecKind audio_codec = AudioCodecKind::unknown;
  VideoCodecKind video_codec = VideoCodecKind::unknown;
  PixelFormatKind pixel_format = PixelFormatKind::unknown;
  ContainerKind container = ContainerKind::unknown;
  uint8_t audio_channels = 0;
};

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
