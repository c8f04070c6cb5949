#pragma once
// What the probe tells about one clip: its kinds, colour tags and camera-original signals.
#include <cstdint>
#include <optional>
#include <string>

#include "core/xmp.h"

namespace vl {

enum class AudioCodecKind { aac, pcm, opus, mp3, other, unknown };
enum class VideoCodecKind { h264, hevc, prores, dnxhd, dnxhr, av1, other, unknown };
enum class PixelFormatKind { yuv420p, yuv420p10le, yuv422p10le, yuv444p10le, nv12, p010le, other, unknown };
enum class ContainerKind { mp4, mov, mxf, mts, m2ts, mkv, avi, other, unknown };

struct ColourTags {
  std::optional<std::string> colour_primaries;
  std::optional<std::string> colour_transfer;
  std::optional<std::string> colour_matrix;
  bool operator==(const ColourTags&) const = default;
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

}  // namespace vl
