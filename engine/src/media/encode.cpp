/*
 * Turns the description of a probed source into the argument lists of an encode. encoder_args
 * passes the run context's cached 4:2:2 answer and encoder program to encoder_args_with, which
 * tests its cases in order and returns at the first that fits. Colour goes through
 * encode_color_tags, so color_args and setparams_filter name the same tags for one source, once as
 * options and once as a filter.
 */
#include "media/encode.h"

#include "setup/context.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vl {

bool pix_fmt_ten_bit(const std::string& pix_fmt) {
  // Either spelling counts: "yuv420p10be" matches only "p10", "p010le" only "10le".
  return contains_text(pix_fmt, "10le") || contains_text(pix_fmt, "p10");
}

bool pix_fmt_422(const std::string& pix_fmt) { return contains_text(pix_fmt, "422"); }

bool probe_hevc_422(const std::string& encoder) {
  auto run = run_tool(encoder, {"-hide_banner", "-h", "encoder=hevc_videotoolbox"});
  if (!run.ok()) return false;
  std::string joined = utf8_lossy(run->stdout_bytes) + utf8_lossy(run->stderr_bytes);
  return contains_text(joined, "p210le");
}

std::vector<std::string> encoder_args(const EncodeSource& source, EngineRunContext& ctx,
                                      const std::string& bitrate) {
  return encoder_args_with(source, ctx.hevc_422_supported, ctx.encoder_program, bitrate);
}

std::vector<std::string> encoder_args_with(const EncodeSource& source, std::optional<bool>& hevc_422,
                                           const std::string& encoder, const std::string& bitrate) {
  const auto& range = source.color.range;
  // Full range ("pc") skips ProRes even when the source codec was not asked for; an absent range
  // counts as not full.
  if (!source.source_codec && !(range && *range == "pc"))
    return {"-c:v", "prores_videotoolbox", "-profile:v", "standard", "-pix_fmt", "p210le"};
  bool ten = pix_fmt_ten_bit(source.pix_fmt);
  // Ten-bit h264 falls through to HEVC, since nv12 holds only eight bits.
  if (source.codec_name && *source.codec_name == "h264" && !ten)
    return {"-c:v", "h264_videotoolbox", "-b:v", bitrate, "-pix_fmt", "nv12"};
  if (ten && pix_fmt_422(source.pix_fmt)) {
    // Filled through the reference, so later calls with the same cache skip the help run; a false
    // answer is kept too.
    if (!hevc_422) hevc_422 = probe_hevc_422(encoder);
    if (*hevc_422)
      return {"-c:v", "hevc_videotoolbox", "-profile:v", "main42210", "-b:v", bitrate,
              "-pix_fmt", "p210le", "-tag:v", "hvc1"};
  }
  // Ten-bit 4:2:2 without encoder support also lands here, as main10 with p010le, which is 4:2:0.
  return {"-c:v", "hevc_videotoolbox", "-profile:v", ten ? "main10" : "main", "-b:v", bitrate,
          "-pix_fmt", ten ? "p010le" : "nv12", "-tag:v", "hvc1"};
}

ColorTags encode_color_tags(const EncodeSource& source) {
  if (!source.color_tag_rec709) return source.color;
  ColorTags tags;
  tags.primaries = "bt709";
  tags.transfer = "bt709";
  tags.space = "bt709";
  tags.range = source.color.range;
  return tags;
}

std::vector<std::string> color_args(const EncodeSource& source) {
  ColorTags tags = encode_color_tags(source);
  std::vector<std::string> out;
  auto put = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    out.emplace_back(name);
    out.push_back(*value);
  };
  put("-color_primaries", tags.primaries);
  put("-color_trc", tags.transfer);
  put("-colorspace", tags.space);
  put("-color_range", tags.range);
  return out;
}

std::string setparams_filter(const EncodeSource& source) {
  ColorTags tags = encode_color_tags(source);
  std::vector<std::string> items;
  if (tags.range) items.push_back("range=" + *tags.range);
  if (tags.primaries) items.push_back("color_primaries=" + *tags.primaries);
  if (tags.transfer) items.push_back("color_trc=" + *tags.transfer);
  if (tags.space) items.push_back("colorspace=" + *tags.space);
  if (items.empty()) return "";
  // The leading comma lets the text follow an earlier filter in a chain.
  return ",setparams=" + join_texts(items, ":");
}

std::vector<std::string> container_args() { return {"-metadata:s:v:0", "rotate=0"}; }

}  // namespace vl
