#pragma once
// What vl-probe tells about a clip, and the description of a source the renderers take.
#include <optional>
#include <string>
#include <string_view>

#include "base/ahead.h"
#include "base/json.h"
#include "base/result.h"

namespace vl {

struct EngineRunContext;
struct EngineOptions;

// The stream's colour tags; absent when missing or "unknown".
struct ColorTags {
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> space;
  std::optional<std::string> range;
};

struct MediaProbe {
  std::string pix_fmt;                    // empty when missing
  std::string rate_text = "25/1";         // "num/den"
  std::optional<std::string> codec_name;  // absent when missing
  ColorTags color;
  double fps = 25;
  double num = 25;
  double den = 1;
  double width = 1920;   // display width (after the rotation swap)
  double height = 1080;  // display height (after the rotation swap)
  double duration = 0;   // seconds; may be NaN
  double bit_rate = 0;   // 0 when missing or not a number
  double rotation = 0;   // degrees as reported
};

// The source as the renderers need it.
struct EncodeSource {
  std::string pix_fmt;
  ColorTags color;
  std::optional<std::string> codec_name;
  double rotation = 0;
  double width = 1920;
  double height = 1080;
  bool color_tag_rec709 = false;
  bool source_codec = false;
};

// Runs vl-probe on the clip and condenses its JSON answer.
Result<MediaProbe> probe_media(const EngineRunContext& ctx, const std::string& clip);

// A probe of a clip started before its turn (beside the engine's start-up checks). While the
// object lives, the first probe_media call for that clip and probe program takes its answer.
class ProbeAhead {
 public:
  ProbeAhead(const std::string& probe_program, const std::string& clip);
  ~ProbeAhead();
  ProbeAhead(const ProbeAhead&) = delete;
  ProbeAhead& operator=(const ProbeAhead&) = delete;

 private:
  friend Result<MediaProbe> probe_media(const EngineRunContext& ctx, const std::string& clip);
  std::string program_;
  std::string clip_;
  std::optional<Ahead<Result<MediaProbe>>> answer_;
};
// The same with an explicit probe program.
Result<MediaProbe> probe_media_with(const std::string& probe_program, const std::string& clip);
// Condenses vl-probe's standard output (bytes) into a probe record. A frame rate, width or
// height that is not a finite positive number is an error naming the field and the clip.
Result<MediaProbe> read_probe_output(std::string_view stdout_bytes, std::string_view clip = {});

EncodeSource source_for_encode(const EngineOptions& options, const MediaProbe& probe);
EncodeSource source_for_encode(bool color_tag_rec709, bool source_codec, const MediaProbe& probe);

// A colour tag member as text: absent when falsy or "unknown".
std::optional<std::string> colour_tag_text(const JsonValue* value);

// ECMAScript truthiness of a JSON member (nullptr counts as absent).
bool js_truthy(const JsonValue* value);

// Whether decoding runs of vl-analysis ask for hardware decoding (per thread). Never set on
// this platform by the pipeline; kept so cache keys and warnings say which decode ran.
bool hardware_decoding();
void set_hardware_decoding(bool on);
// The pipeline's rule: hardware unless an h264 clip has an unusual pixel format.
bool wants_hardware_decoding(const MediaProbe& probe);

}  // namespace vl
