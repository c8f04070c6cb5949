/*
 * Condenses a probe program's JSON answer into a MediaProbe and derives from it the EncodeSource
 * that renderers take. probe_media is the way in: it takes the answer of a matching ProbeAhead if
 * one is registered, else it runs the program through probe_media_with, and both ways end in
 * read_probe_output. That function follows ECMAScript rules for truthiness and number parsing, so
 * falsy members fall back to defaults. The registered ProbeAhead is a single pointer shared by the
 * whole process, while the hardware decoding flag is kept per thread.
 */
#include "media/media.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "base/utf8.h"

namespace vl {

namespace {

thread_local bool t_hardware_decoding = false;

// ECMAScript Number(value) of a JSON value.
double json_number_value(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return 0;
    case JsonValue::Kind::Bool: return v.boolean ? 1 : 0;
    case JsonValue::Kind::Number: return v.number;
    case JsonValue::Kind::Text: return parse_js_number(v.text);
    // Arrays and objects give NaN, which the width and height checks then refuse.
    default: return NAN;
  }
}

}  // namespace


bool hardware_decoding() { return t_hardware_decoding; }
void set_hardware_decoding(bool on) { t_hardware_decoding = on; }

bool wants_hardware_decoding(const MediaProbe& probe) {
  if (!probe.codec_name) return true;
  if (*probe.codec_name != "h264") return true;
  const std::string& p = probe.pix_fmt;
  // For h264, 8-bit 4:2:0 formats and a missing format pass; "yuv420p10le", for example, gives
  // false.
  return p.empty() || p == "nv12" || p == "yuv420p" || p == "yuvj420p";
}

bool js_truthy(const JsonValue* v) {
  if (v == nullptr) return false;
  switch (v->kind) {
    case JsonValue::Kind::Absent:
    case JsonValue::Kind::Null: return false;
    case JsonValue::Kind::Bool: return v->boolean;
    case JsonValue::Kind::Number: return !(v->number == 0 || std::isnan(v->number));
    // Any non-empty text is truthy, even "0".
    case JsonValue::Kind::Text: return !v->text.empty();
    default: return true;
  }
}

std::optional<std::string> colour_tag_text(const JsonValue* value) {
  if (!js_truthy(value)) return std::nullopt;
  std::string text = json_value_text(*value);
  if (text == "unknown") return std::nullopt;
  return text;
}

Result<MediaProbe> read_probe_output(std::string_view stdout_bytes, std::string_view clip) {
  std::string text = utf8_lossy(stdout_bytes);
  // No output reads as an empty object, so the record keeps its defaults, such as 1920 by 1080 at
  // 25/1.
  if (text.empty()) text = "{}";
  auto parsed = parse_json(text);
  if (!parsed.ok()) return err(parsed.error());
  const JsonValue& top = parsed.value();

  static const JsonValue kEmpty = JsonValue::object();
  // s is never null: without a usable first stream it points at the empty object and every member
  // lookup finds nothing.
  const JsonValue* s = &kEmpty;
  if (top.is_object()) {
    const JsonValue* streams = top.get("streams");
    if (streams != nullptr && streams->is_array() && !streams->items.empty() &&
        js_truthy(&streams->items[0]))
      s = &streams->items[0];
  }
  const JsonValue* f = top.is_object() ? top.get("format") : nullptr;
  bool s_obj = s->is_object();
  auto member = [&](std::string_view key) -> const JsonValue* {
    return s_obj ? s->get(key) : nullptr;
  };

  // A frame rate, width or height must be a finite positive number: anything else fails the
  // clip with a sentence naming the field and the file, never a guessed value.
  auto unusable = [&](std::string_view field, const JsonValue& value) {
    std::string shown = value.is_number() ? json_value_text(value) : to_json_text(value);
    return err("vl-probe gave " + std::string(field) + " " + shown + " for " +
               std::string(clip) + ": not a finite positive number");
  };
  auto usable = [](double v) { return std::isfinite(v) && v > 0; };

  MediaProbe p;
  // Frame rate: avg_frame_rate, else r_frame_rate (also when the average one is unusable).
  struct Rate {
    double num, den;
  };
  // Nothing when the denominator is 0 or not a number: the default rate applies.
  auto read_rate = [](const std::string& text) -> std::optional<Rate> {
    size_t slash = text.find('/');
    // Without a slash the position is npos, so the whole text is the numerator and the denominator
    // stays NaN.
    double num = parse_js_number(std::string_view(text).substr(0, slash));
    double den = NAN;
    if (slash != std::string::npos) {
      std::string_view rest = std::string_view(text).substr(slash + 1);
      // Anything after a second slash is ignored: "30000/1001/2" reads as 30000 over 1001.
      den = parse_js_number(rest.substr(0, rest.find('/')));
    }
    if (std::isnan(den) || den == 0) return std::nullopt;
    return Rate{num, den};
  };
  const JsonValue* avg = member("avg_frame_rate");
  const JsonValue* rfr = member("r_frame_rate");
  const JsonValue* rate_field = nullptr;
  std::optional<Rate> rate;
  // "0/0" counts as no average at all and goes straight to r_frame_rate.
  if (js_truthy(avg) && json_value_text(*avg) != "0/0") {
    rate_field = avg;
    rate = read_rate(json_value_text(*avg));
    // An average that parses but is unusable, such as "0/1", gives way to r_frame_rate. rate_field
    // moves along with it, so an error names the field that was really used.
    if (rate && !usable(rate->num / rate->den) && js_truthy(rfr)) {
      rate_field = rfr;
      rate = read_rate(json_value_text(*rfr));
    }
  } else if (js_truthy(rfr)) {
    rate_field = rfr;
    rate = read_rate(json_value_text(*rfr));
  }
  // With no rate the record keeps 25/1. "30000/1001" gives fps of about 29.97 and keeps both
  // parts, so the exact fraction is not lost.
  if (rate) {
    if (!usable(rate->num / rate->den))
      return unusable(rate_field == avg ? "avg_frame_rate" : "r_frame_rate", *rate_field);
    p.fps = rate->num / rate->den;
    p.num = rate->num;
    p.den = rate->den;
    p.rate_text = format_js_number(rate->num) + "/" + format_js_number(rate->den);
  }

  // Rotation from the side data.
  double rotation = 0;
  const JsonValue* sdl = member("side_data_list");
  if (sdl != nullptr && sdl->is_array()) {
    for (const auto& item : sdl->items) {
      if (!item.is_object()) continue;
      const JsonValue* r = item.get("rotation");
      if (r == nullptr) continue;
      switch (r->kind) {
        case JsonValue::Kind::Bool: rotation = r->boolean ? 1 : 0; break;
        case JsonValue::Kind::Number: rotation = std::isnan(r->number) ? 0 : r->number; break;
        case JsonValue::Kind::Text: rotation = r->text.empty() ? 0 : parse_js_number(r->text); break;
        case JsonValue::Kind::Null: rotation = 0; break;
        default: rotation = NAN; break;
      }
      if (rotation == 0) rotation = 0;  // -0 reads as 0
      // Leaves the loop over the side data: the first item that has a rotation member decides,
      // whatever its value.
      break;
    }
  }
  p.rotation = rotation;
  // Counts quarter turns, and an odd count swaps the sides: -90 gives 1 and swaps, 180 gives 2 and
  // does not. A NaN rotation never swaps.
  double q = std::fabs(js_round(rotation / 90));
  bool swap = !std::isnan(q) && std::fmod(q, 2) == 1;

  const JsonValue* w = member("width");
  const JsonValue* h = member("height");
  double width = js_truthy(w) ? json_number_value(*w) : 1920;
  double height = js_truthy(h) ? json_number_value(*h) : 1080;
  // The pointer is read only when the check fails. A falsy member has taken the default, which
  // passes, so w and h cannot be null there.
  if (!usable(width)) return unusable("width", *w);
  if (!usable(height)) return unusable("height", *h);
  p.width = swap ? height : width;
  p.height = swap ? width : height;

  auto from_stream_or_format = [&](std::string_view key) {
    const JsonValue* v = member(key);
    std::string t;
    // The stream's own value wins, then the container's, then "0".
    if (js_truthy(v)) t = json_value_text(*v);
    else if (f != nullptr && f->is_object() && js_truthy(f->get(key))) t = json_value_text(*f->get(key));
    else t = "0";
    return parse_decimal(t);
  };
  p.duration = from_stream_or_format("duration");
  double br = from_stream_or_format("bit_rate");
  // Unlike the duration, which may stay NaN, a bit rate that is not a number becomes 0.
  p.bit_rate = (br == 0 || std::isnan(br)) ? 0 : br;

  const JsonValue* codec = member("codec_name");
  if (js_truthy(codec)) p.codec_name = json_value_text(*codec);
  const JsonValue* pix = member("pix_fmt");
  if (js_truthy(pix)) p.pix_fmt = json_value_text(*pix);

  p.color.primaries = colour_tag_text(member("color_primaries"));
  p.color.transfer = colour_tag_text(member("color_transfer"));
  p.color.space = colour_tag_text(member("color_space"));
  p.color.range = colour_tag_text(member("color_range"));
  return p;
}

Result<MediaProbe> probe_media_with(const std::string& probe_program, const std::string& clip) {
  // Only the first video stream is selected, which is why read_probe_output looks at the first
  // entry of "streams" alone.
  auto run = run_tool(probe_program,
                      {"-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,pix_fmt,r_frame_rate,avg_frame_rate,width,height,"
                       "nb_frames,duration,bit_rate,color_primaries,color_transfer,color_space,"
                       "color_range:stream_side_data_list:format=duration,format=bit_rate",
                       "-of", "json", clip});
  if (!run.ok()) return err(run.error());
  return read_probe_output(run.value().stdout_bytes, clip);
}

EncodeSource source_for_encode(bool color_tag_rec709, bool source_codec, const MediaProbe& probe) {
  EncodeSource s;
  s.pix_fmt = probe.pix_fmt;
  s.color = probe.color;
  s.codec_name = probe.codec_name;
  s.rotation = probe.rotation;
  s.width = probe.width;
  s.height = probe.height;
  s.color_tag_rec709 = color_tag_rec709;
  s.source_codec = source_codec;
  return s;
}

}  // namespace vl

#include "setup/context.h"
#include "setup/options.h"

namespace vl {

namespace {

// The probe started ahead, while its ProbeAhead lives.
ProbeAhead* g_probe_ahead = nullptr;

}  // namespace

ProbeAhead::ProbeAhead(const std::string& probe_program, const std::string& clip)
    : program_(probe_program), clip_(clip) {
  // Only one probe can be registered at a time. A later object stays without an answer and
  // probe_media never sees it.
  if (g_probe_ahead != nullptr) return;
  // The task holds its own copies of both strings, so it does not read this object's members.
  answer_.emplace([program = program_, clip = clip_] { return probe_media_with(program, clip); });
  g_probe_ahead = this;
}

ProbeAhead::~ProbeAhead() {
  // An object that was never registered, or whose answer was already taken, must not clear another
  // one's registration.
  if (g_probe_ahead == this) g_probe_ahead = nullptr;
}

Result<MediaProbe> probe_media(const EngineRunContext& ctx, const std::string& clip) {
  ProbeAhead* ahead = g_probe_ahead;
  // Both the program and the clip must match, otherwise the early answer is left in place for a
  // later call. A registered object has answer_ set, so it can be dereferenced below.
  if (ahead != nullptr && ahead->program_ == ctx.probe_program && ahead->clip_ == clip) {
    // Unregistered before the answer is taken, so it is used once; a second call for the same clip
    // runs the probe program again.
    g_probe_ahead = nullptr;
    return ahead->answer_->take();
  }
  return probe_media_with(ctx.probe_program, clip);
}

EncodeSource source_for_encode(const EngineOptions& options, const MediaProbe& probe) {
  return source_for_encode(options.colorTagRec709, options.sourceCodec, probe);
}

}  // namespace vl
