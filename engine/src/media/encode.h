#pragma once
// Encoder choice and the codec, colour and container arguments every encode shares.
#include <optional>
#include <string>
#include <vector>

#include "media/media.h"

namespace vl {

struct EngineRunContext;

// Codec arguments: codec, profile, bitrate (where the codec takes one), pixel format, tag.
std::vector<std::string> encoder_args(const EncodeSource& source, EngineRunContext& ctx,
                                      const std::string& bitrate);
// `hevc_422` caches the capability answer (absent until first asked).
std::vector<std::string> encoder_args_with(const EncodeSource& source, std::optional<bool>& hevc_422,
                                           const std::string& encoder, const std::string& bitrate);

// Whether the encoder's HEVC VideoToolbox encoder takes 4:2:2 ten-bit input: its help text
// names "p210le". False when the encoder cannot be started.
bool probe_hevc_422(const std::string& encoder);

// The colour tags an encode writes (all bt709 with the rec709 flag, range kept).
ColorTags encode_color_tags(const EncodeSource& source);
// "-color_primaries" … "-color_range" for the tags present, in that order.
std::vector<std::string> color_args(const EncodeSource& source);
// ",setparams=range=…:color_primaries=…:color_trc=…:colorspace=…" for the tags present; "" for none.
std::string setparams_filter(const EncodeSource& source);
// "-metadata:s:v:0" "rotate=0".
std::vector<std::string> container_args();

// Ten-bit and 4:2:2 tests on a pixel-format text.
bool pix_fmt_ten_bit(const std::string& pix_fmt);
bool pix_fmt_422(const std::string& pix_fmt);

}  // namespace vl
