/*
 * Builds the strings that timeline writers put into their XML: escaped text, clip names, rate and
 * timecode elements, and media URLs. The functions share no state. xmeml_timecode embeds the
 * element made by xmeml_rate, so both state the same rate.
 */
#include "timeline/xml_text.h"

#include <fmt/format.h>

#include "jobfiles/relink_rewrite.h"
#include "core/unicode_text.h"

namespace vl {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_code_point(text, i);
    bool drop = (c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0D) || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE ||
                c == 0xFFFF;
    if (drop) continue;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // U+FFFD stands for undecodable bytes unless the source really holds its three bytes;
        // writing the replacement keeps the output valid UTF-8.
        if (c == U'\uFFFD' && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
          out += "\xEF\xBF\xBD";  // an invalid byte sequence
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  return out;
}

std::string xml_clip_name(const MomentResult& moment) {
  std::string name = moment.clip;
  if (!moment.moment.empty()) name += " (" + moment.moment + ")";
  if (!moment.confident) {
    std::string label;
    if (moment.flag == "review") {
      label = moment.aqua ? "MEDIUM EXTRA" : "MEDIUM";  // aqua marks an extra pick
    } else {
      label = full_uppercase(moment.flag);
    }
    name += " [" + label + "]";
  }
  return name;
}

std::string xmeml_rate(const StandardRate& rate) {
  return fmt::format("<rate><timebase>{}</timebase><ntsc>{}</ntsc></rate>", rate.timebase, rate.ntsc ? "TRUE" : "FALSE");
}

std::string xmeml_timecode(const MediaFacts& facts, const StandardRate& rate) {
  int64_t f = facts.timecode_frames;
  if (f <= 0) {
    return "<timecode>" + xmeml_rate(rate) +
           "<string>00:00:00:00</string><frame>0</frame><displayformat>NDF</displayformat></timecode>";
  }
  int64_t d = rate.timebase > 1 ? rate.timebase : 1;
  bool df = rate.ntsc && facts.drop_frame;
  int64_t a = f;
  if (df) {
    // Drop-frame labels skip g numbers each minute except every tenth, so the skipped numbers are
    // added back before splitting. At timebase 30, g is 2 and ten minutes hold h = 17982 frames:
    // frame 1800 becomes 1802, shown as 00:01:00;02, and frame 17982 becomes 18000, shown as
    // 00:10:00;00.
    int64_t g = d / 15;
    int64_t h = 600 * d - 9 * g;
    int64_t q = a / h;
    int64_t r = a - q * h;
    a = a + 9 * g * q;
    if (r > g) a += ((r - g) / (60 * d - g)) * g;
  }
  int64_t hh = a / (3600 * d);
  int64_t mm = (a / (60 * d)) % 60;
  int64_t ss = (a / d) % 60;
  int64_t ff = a % d;
  // The frame element carries the real count f, not the shifted number behind the label.
  return fmt::format("<timecode>{}<string>{:02}:{:02}:{:02}{}{:02}</string><frame>{}</frame><displayformat>{}</displayformat></timecode>",
                     xmeml_rate(rate), hh, mm, ss, df ? ";" : ":", ff, f, df ? "DF" : "NDF");
}

std::string xmeml_pathurl(const std::string& path, bool portable) {
  if (portable) return file_url_for_path(path);
  auto url = file_url_from_path(path);
  // A path that yields no URL is returned as it came.
  return url ? *url : path;
}

}  // namespace vl
