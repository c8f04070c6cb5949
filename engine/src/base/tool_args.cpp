/*
 * Reads FFmpeg's version text and rewrites VideoToolbox encoder arguments for software encoders.
 * select_encoder works in two passes: the first finds the hardware codec and settles its
 * replacement, the second copies the list while translating the options that depend on it. The
 * functions share no state, and the input list is left unchanged.
 */
#include "base/tool_args.h"

#include <cstdint>

namespace vl {

bool version_text_above_6(std::string_view text) {
  static constexpr std::string_view marker = "ffmpeg version";
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return false;
  size_t i = at + marker.size();
  size_t spaces = 0;
  // FFmpeg writes one plain blank here; any ASCII white space is taken.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
    ++spaces;
  }
  // At least one blank must separate the marker from the number.
  if (spaces == 0) return false;
  uint64_t major = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    major = major * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after each digit keeps major small enough that the next multiplication by 10 cannot
    // overflow 64 bits.
    if (major > UINT32_MAX) return false;
    ++i;
    ++digits;
  }
  // "7.1" reads as 7 and gives true, "6.1" reads as 6 and gives false; a version that starts with
  // a letter has no digits here and gives false.
  return digits > 0 && major > 6;
}

std::optional<std::vector<std::string>> select_encoder(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  static constexpr std::string_view suffix = "_videotoolbox";
  std::string codec;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& value = args[i + 1];
    // The suffix is 13 characters long, so the size test keeps the unsigned subtraction below from
    // wrapping around.
    if (args[i] == "-c:v" && value.size() >= 13 &&
        value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0) {
      codec = value;
      break;
    }
  }
  if (codec.empty()) return std::nullopt;
  std::string replacement;
  if (codec == "h264_videotoolbox") {
    replacement = "libx264";
  } else if (codec == "hevc_videotoolbox") {
    replacement = "libx265";
  } else if (codec == "prores_videotoolbox") {
    replacement = "prores_ks";
  } else {
    // The search stopped at the first VideoToolbox codec, so one without a replacement here ends
    // the rewrite even if a known one follows.
    return std::nullopt;
  }
  bool x26x = replacement != "prores_ks";
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    // An option at the very end has no value and is copied as it stands by the last branch.
    bool has_value = i + 1 < args.size();
    if (has_value && a == "-c:v" && args[i + 1] == codec) {
      out.insert(out.end(), {"-c:v", replacement});
      // Only the two x26x encoders get a preset; prores_ks goes without one.
      if (x26x) out.insert(out.end(), {"-preset", "ultrafast"});
      i += 2;
    } else if (has_value && a == "-pix_fmt") {
      const std::string& v = args[i + 1];
      // Formats outside this table pass through unchanged.
      std::string mapped = v == "nv12" ? "yuv420p"
                           : v == "p010le" ? "yuv420p10le"
                           : v == "p210le" ? "yuv422p10le"
                                           : v;
      out.insert(out.end(), {"-pix_fmt", mapped});
      i += 2;
    } else if (has_value && (a == "-realtime" || a == "-allow_sw")) {
      // Both the option and its value are left out of the software command.
      i += 2;
    } else if (has_value && a == "-profile:v") {
      if (replacement == "libx265" && args[i + 1] == "main42210") {
        out.insert(out.end(), {"-profile:v", "main422-10"});
      } else {
        out.insert(out.end(), {"-profile:v", args[i + 1]});
      }
      i += 2;
    } else if (has_value && (a == "-c:v" || a == "-b:v" || a == "-tag:v")) {
      // Copied as a pair so that the value is not examined as an option on the next turn.
      out.insert(out.end(), {a, args[i + 1]});
      i += 2;
    } else {
      out.push_back(a);
      ++i;
    }
  }
  return out;
}

}  // namespace vl
