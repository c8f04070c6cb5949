/*
 * Turns the JSON report of a probe program into a MediaClassification. probe_media_streams runs
 * the program under a time and output limit and hands its output to classify_probe_json, which
 * picks the first video and first audio stream, reads fields through tolerant helpers and maps
 * names onto enums. Absent or mistyped fields fall back to defaults, while malformed JSON or a
 * missing video stream is an error. Signals gather from tag text first and then, for mp4 and mov
 * names, from the media file itself. probe_media_streams_list spreads many files over threads that
 * share only an index counter and the result list.
 */
#include "mediatools/classify.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "mediatools/boxwalk.h"
#include "core/media_tool.h"
#include "base/utf8.h"
#include "core/paths.h"
#include "core/parallel.h"

namespace vl {

namespace {

using Json = nlohmann::ordered_json;  // document order matters: later tags replace earlier ones

// Sections are split by colons: stream fields, stream tags, format fields, format tags. A stream
// field that classify_probe_json reads must be named here, or it will look absent.
constexpr std::string_view kProbeEntries =
    "stream=codec_type,codec_name,codec_tag_string,profile,pix_fmt,width,height,avg_frame_rate,r_frame_rate,"
    "duration,color_primaries,color_transfer,color_space,channels,sample_rate:stream_tags:format=format_name,"
    "duration,size,bit_rate:format_tags";
constexpr auto kProbeAllowance = std::chrono::seconds(60);
// 16 MiB; a report cut at this size is refused rather than parsed.
constexpr size_t kProbeStdoutCap = 16u << 20;

// substr clamps to the text's length, so a text shorter than head compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// A decimal floating-point number written whole: an optional sign, then digits with an
// optional fraction and exponent, or "inf", "infinity" or "nan" (any case). No white space.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // These words are matched before the digit scan, which would refuse them, and after the sign is
  // taken off, so "-inf" works.
  const std::string word = ascii_lower(body);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0, digits = 0;
  auto run = [&] {
    size_t n = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++n;
    return n;
  };
  digits += run();
  if (i < body.size() && body[i] == '.') {
    ++i;
    digits += run();
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (digits == 0) return std::nullopt;
  bool big_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // body[i - 1] is the exponent's sign or the "e" itself; it tells later whether an out-of-range
    // number was too large or too small.
    big_exponent = body[i - 1] != '-';
    if (run() == 0) return std::nullopt;
  }
  // The shape is checked by hand because from_chars stops quietly at the first character it cannot
  // use: "25fps" would read as 25.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars leaves value untouched when out of range, so "1e999" becomes infinity and "1e-999"
  // becomes 0 here.
  if (ec == std::errc::result_out_of_range) value = big_exponent ? std::numeric_limits<double>::infinity() : 0.0;
  (void)end;
  return negative ? -value : value;
}

// Null passes through, so lookups can be chained without checks in between. The result points into
// the parsed document and must not outlive it.
const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json* object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The first member whose name matches `key` in any ASCII case.
const Json* member_any_case(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  // Only the stored name is lowered, so key must be given in lower case.
  for (auto it = object->begin(); it != object->end(); ++it)
    if (ascii_lower(it.key()) == key) return &it.value();
  return nullptr;
}

// A figure may be a JSON number or text such as "12.5"; text that is not wholly a decimal gives
// none.
std::optional<double> number_or_decimal_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_decimal(value->get<std::string>());
  return std::nullopt;
}

std::optional<uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Text such as "1920" is not accepted here, unlike in number_or_decimal_text. The parser stores
  // non-negative integers as unsigned, and the next test covers signed ones.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

// "{reason} at line {} column {}" from the reader's error and the byte it stopped at.
std::string parse_error_text(const nlohmann::json::parse_error& e, std::string_view input) {
  std::string what = e.what();
  std::string reason = what;
  if (size_t col = what.find("column "); col != std::string::npos) {
    if (size_t colon = what.find(": ", col); colon != std::string::npos) reason = what.substr(colon + 2);
  } else if (size_t colon = what.find(": "); colon != std::string::npos) {
    reason = what.substr(colon + 2);
  }
  if (starts_with(reason, "syntax error while parsing ")) {
    if (size_t dash = reason.find(" - "); dash != std::string::npos) reason = reason.substr(dash + 3);
  }
  if (size_t semi = reason.find("; "); semi != std::string::npos) reason.resize(semi);
  if (e.byte == 0) return reason;
  // byte counts from 1, so it is turned into an offset and held within the input, as an error at
  // the end of the text may lie past it.
  size_t at = std::min<size_t>(e.byte - 1, input.size());
  size_t line = 1 + static_cast<size_t>(std::count(input.begin(), input.begin() + static_cast<long>(at), '\n'));
  // The search starts before at, so a newline at the stopping byte belongs to the line it ends.
  // For a brace, a newline, two spaces and an "x" stopped at byte 5, at is 4, line is 2,
  // line_start is 2 and the column is 3.
  size_t line_start = input.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
  line_start = (line_start == std::string_view::npos || at == 0) ? 0 : line_start + 1;
  return fmt::format("{} at line {} column {}", reason, line, at - line_start + 1);
}

// The first two parts that parse become numerator and denominator; parts that do not parse are
// skipped. "30000/1001" gives about 29.97, "25" gives 25, and "0/0" gives 25 because of its zero
// divisor.
double frames_per_second(std::string_view rate) {
  std::optional<double> numerator, denominator;
  size_t start = 0;
  while (start <= rate.size()) {
    size_t slash = rate.find('/', start);
    if (slash == std::string_view::npos) slash = rate.size();
    if (auto v = parse_decimal(rate.substr(start, slash - start))) {
      if (!numerator) {
        numerator = v;
      } else {
        denominator = v;
        break;
      }
    }
    start = slash + 1;
  }
  double num = numerator.value_or(25.0);
  double den = denominator.value_or(1.0);
  return den == 0 ? 25.0 : num / den;
}

std::string rate_text(const Json* video) {
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    // The first key present decides: r_frame_rate counts only when avg_frame_rate is absent, and a
    // value that is not text gives "25/1".
    if (const Json* value = member(video, key)) return value->is_string() ? value->get<std::string>() : "25/1";
  }
  return "25/1";
}

std::optional<std::string> colour_tag(const Json* video, std::string_view key) {
  auto text = text_member(video, key);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  // Placeholder words count as no tag. The trimmed, lowered copy serves this test only; the text
  // is returned as the probe wrote it.
  if (lower == "n/a" || lower == "unknown" || lower == "reserved" || lower == "unspecified") return std::nullopt;
  return text;
}

// Both texts must already be in lower case. The order of the tests decides: the format list
// "mov,mp4,m4a" gives mp4 because that test comes first, whatever the extension.
ContainerKind container_kind(const std::optional<std::string>& format_name, const std::optional<std::string>& ext) {
  auto name_has = [&](std::string_view piece) { return format_name && format_name->find(piece) != std::string::npos; };
  auto ext_is = [&](std::string_view e) { return ext && *ext == e; };
  bool mp4_piece = false;
  if (format_name) {
    for (size_t start = 0; start <= format_name->size();) {
      size_t comma = format_name->find(',', start);
      if (comma == std::string::npos) comma = format_name->size();
      // "mp4" must be a whole piece of the comma list, while the names tested through name_has may
      // match anywhere in the text.
      if (std::string_view(*format_name).substr(start, comma - start) == "mp4") mp4_piece = true;
      start = comma + 1;
    }
  }
  if (mp4_piece || ext_is("mp4") || ext_is("m4v")) return ContainerKind::mp4;
  if (name_has("mov") || ext_is("mov")) return ContainerKind::mov;
  if (name_has("mxf") || ext_is("mxf")) return ContainerKind::mxf;
  if (ext_is("mts")) return ContainerKind::mts;
  if (ext_is("m2ts")) return ContainerKind::m2ts;
  if (name_has("matroska") || ext_is("mkv")) return ContainerKind::mkv;
  if (name_has("avi") || ext_is("avi")) return ContainerKind::avi;
  // unknown means there was nothing to judge by; a name or extension that matched no test is
  // other.
  if (!format_name && !ext) return ContainerKind::unknown;
  return ContainerKind::other;
}

VideoCodecKind video_codec_kind(const std::optional<std::string>& name) {
  // An absent or empty name is unknown and an unlisted one is other; the pixel format and audio
  // helpers keep the same split.
  if (!name || name->empty()) return VideoCodecKind::unknown;
  const std::string n = ascii_lower(*name);
  if (n == "h264") return VideoCodecKind::h264;
  if (n == "hevc" || n == "h265") return VideoCodecKind::hevc;
  if (n == "prores") return VideoCodecKind::prores;
  if (n == "dnxhd") return VideoCodecKind::dnxhd;
  if (n == "dnxhr") return VideoCodecKind::dnxhr;
  if (n == "av1") return VideoCodecKind::av1;
  return VideoCodecKind::other;
}

PixelFormatKind pixel_format_kind(const std::optional<std::string>& name) {
  if (!name || name->empty()) return PixelFormatKind::unknown;
  const std::string n = ascii_lower(*name);
  static const std::array<std::pair<std::string_view, PixelFormatKind>, 6> known = {{
      {"yuv420p", PixelFormatKind::yuv420p},
      {"yuv420p10le", PixelFormatKind::yuv420p10le},
      {"yuv422p10le", PixelFormatKind::yuv422p10le},
      {"yuv444p10le", PixelFormatKind::yuv444p10le},
      {"nv12", PixelFormatKind::nv12},
      {"p010le", PixelFormatKind::p010le},
  }};
  for (const auto& [word, kind] : known)
    if (n == word) return kind;
  return PixelFormatKind::other;
}

AudioCodecKind audio_codec_kind(const std::optional<std::string>& name) {
  if (!name || name->empty()) return AudioCodecKind::unknown;
  const std::string n = ascii_lower(*name);
  if (n == "aac") return AudioCodecKind::aac;
  // Four sample layouts fold into one kind; a layout outside them, such as pcm_s16be, comes out as
  // other.
  if (n == "pcm_s16le" || n == "pcm_s24le" || n == "pcm_s32le" || n == "pcm_f32le") return AudioCodecKind::pcm;
  if (n == "opus") return AudioCodecKind::opus;
  if (n == "mp3") return AudioCodecKind::mp3;
  return AudioCodecKind::other;
}

// Whether the clip comes from a drone: the first of the rules that decides wins.
bool drone_clip(const Json* format, const Json& streams, const std::string& media_path) {
  const Json* format_tags = member(format, "tags");
  const Json* encoder = member_any_case(format_tags, "encoder");
  std::optional<std::string> encoder_text;
  // The temporary string lives until the end of the full expression, so the trimmed view is still
  // valid when ascii_lower reads it.
  if (encoder != nullptr && encoder->is_string()) encoder_text = ascii_lower(trim_unicode_space(encoder->get<std::string>()));
  if (encoder_text) {
    // Handheld names are tested first and answer no at once, which also skips the stream and
    // folder rules.
    for (std::string_view handheld : {"dji osmopocket", "dji osmo", "dji action", "dji pocket"})
      if (starts_with(*encoder_text, handheld)) return false;
    for (std::string_view drone : {"dji mavic", "dji mini", "dji air", "dji avata", "dji inspire", "dji phantom",
                                   "dji matrice", "dji neo", "dji fpv"})
      if (starts_with(*encoder_text, drone)) return true;
  }

  // When the encoder settles nothing, four signs are needed together: both handler names, possibly
  // on different streams, a location that is not blank, and a comment holding "SN=".
  bool meta = false, subtitle = false;
  for (const auto& stream : streams) {
    const Json* handler = member_any_case(member(&stream, "tags"), "handler_name");
    if (handler == nullptr || !handler->is_string()) continue;
    const std::string name = ascii_lower(trim_unicode_space(handler->get<std::string>()));
    meta = meta || name == "dji.meta";
    subtitle = subtitle || name == "dji.subtitle";
  }
  const Json* location = member_any_case(format_tags, "location");
  const Json* comment = member_any_case(format_tags, "comment");
  if (meta && subtitle && location != nullptr && location->is_string() &&
      !trim_unicode_space(location->get<std::string>()).empty() && comment != nullptr && comment->is_string() &&
      comment->get<std::string>().find("SN=") != std::string::npos)
    return true;

  // A "dji" encoder on neither list stops here, so a folder name cannot make it a drone clip. This
  // has to follow the stream rule, which may still accept such a clip.
  if (encoder_text && encoder_text->size() >= 3 && starts_with(*encoder_text, "dji")) return false;

  auto parts = path_components(media_path);
  if (!parts.empty()) parts.pop_back();  // the file name itself does not count
  for (std::string_view folder : parts) {
    if (folder == "/" || folder == "..") continue;
    const std::string lower = ascii_lower(folder);
    // Folder names match in part: "/jobs/Drone_B/clip.mov" counts, "/jobs/b/drone.mov" does not.
    if (lower.find("drone") != std::string::npos || lower.find("aerial") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The enum value is the index, so the table must stay in step with the enum: a new value placed
// before the end shifts every later name. The same holds for the other overloads.
std::string_view kind_name(AudioCodecKind kind) {
  static constexpr std::array<std::string_view, 6> names = {"aac", "pcm", "opus", "mp3", "other", "unknown"};
  return names[static_cast<size_t>(kind)];
}
std::string_view kind_name(VideoCodecKind kind) {
  static constexpr std::array<std::string_view, 8> names = {"h264", "hevc", "prores", "dnxhd",
                                                            "dnxhr", "av1",  "other",  "unknown"};
  return names[static_cast<size_t>(kind)];
}
std::string_view kind_name(PixelFormatKind kind) {
  static constexpr std::array<std::string_view, 8> names = {"yuv420p", "yuv420p10le", "yuv422p10le", "yuv444p10le",
                                                            "nv12",    "p010le",      "other",       "unknown"};
  return names[static_cast<size_t>(kind)];
}
std::string_view kind_name(ContainerKind kind) {
  static constexpr std::array<std::string_view, 9> names = {"mp4", "mov", "mxf",   "mts",    "m2ts",
                                                            "mkv", "avi", "other", "unknown"};
  return names[static_cast<size_t>(kind)];
}

Result<MediaClassification> classify_probe_json(std::string_view probe_json, const std::string& media_path) {
  Json doc;
  try {
    doc = Json::parse(probe_json.begin(), probe_json.end());
  } catch (const nlohmann::json::parse_error& e) {
    return err(parse_error_text(e, probe_json));
  }
  // Static because streams may refer to it; a missing or mistyped list then acts as an empty one
  // and ends in kNoVideoTrack.
  static const Json kNoStreams = Json::array();
  const Json* listed = member(&doc, "streams");
  const Json& streams = (listed != nullptr && listed->is_array()) ? *listed : kNoStreams;
  const Json* video = nullptr;
  const Json* audio = nullptr;
  for (const auto& stream : streams) {
    auto type = text_member(&stream, "codec_type");
    // The first stream of each type wins. A stream without a text codec_type gives an empty
    // optional, which equals neither word.
    if (video == nullptr && type == "video") video = &stream;
    if (audio == nullptr && type == "audio") audio = &stream;
  }
  if (video == nullptr) return err(kNoVideoTrack);
  const Json* format = member(&doc, "format");

  MediaClassification out;
  out.fps = frames_per_second(rate_text(video));

  // The video stream's own duration is preferred; the format's total is read only when that one is
  // missing or not a number. A total that is present but unreadable gives 0.
  if (auto own = number_or_decimal_text(member(video, "duration"))) {
    out.duration_seconds = *own;
  } else if (const Json* total = member(format, "duration")) {
    out.duration_seconds = number_or_decimal_text(total).value_or(0.0);
  }

  out.creation_time = text_member(member(format, "tags"), "creation_time");

  ColourTags colour{colour_tag(video, "color_primaries"), colour_tag(video, "color_transfer"),
                    colour_tag(video, "color_space")};
  // colour is set as soon as one tag survives colour_tag; the others may be empty.
  if (colour.colour_primaries || colour.colour_transfer || colour.colour_matrix) out.colour = colour;

  // A missing, negative or fractional size, or one given as text, becomes 0.
  out.width = static_cast<uint32_t>(non_negative_integer(member(video, "width")).value_or(0));
  out.height = static_cast<uint32_t>(non_negative_integer(member(video, "height")).value_or(0));

  std::optional<std::string> format_name = text_member(format, "format_name");
  if (format_name) format_name = ascii_lower(*format_name);
  std::optional<std::string> ext;
  if (auto name = file_name_of(media_path)) ext = name_extension(*name);
  // container_kind and the embedded XMP test below compare exactly, so the extension is lowered
  // once here.
  if (ext) ext = ascii_lower(*ext);
  out.container = container_kind(format_name, ext);

  out.video_codec = video_codec_kind(text_member(video, "codec_name"));
  out.pixel_format = pixel_format_kind(text_member(video, "pix_fmt"));

  out.has_audio = audio != nullptr;
  if (audio != nullptr) {
    out.audio_codec = audio_codec_kind(text_member(audio, "codec_name"));
    // Capped before the cast: 300 channels become 255 instead of wrapping to 44.
    out.audio_channels = static_cast<uint8_t>(std::min<uint64_t>(non_negative_integer(member(audio, "channels")).value_or(0), 255));
    // NaN is kept out because clamp would pass it on and its cast to an integer is undefined;
    // infinity is held at the 32-bit limit.
    if (auto rate = number_or_decimal_text(member(audio, "sample_rate")); rate && !std::isnan(*rate))
      out.audio_sample_rate_hz = static_cast<uint32_t>(std::clamp(*rate, 0.0, 4294967295.0));
  }

  // The format object first, then every stream: the last video item sets the codec texts,
  // and every text tag is searched for camera-original signals.
  std::vector<const Json*> items;
  if (format != nullptr) items.push_back(format);
  for (const auto& stream : streams) items.push_back(&stream);
  for (const Json* item : items) {
    if (text_member(item, "codec_type") != "video") continue;
    // Each video item overwrites all three texts, so one without a profile clears the profile of
    // an earlier stream.
    out.codec_name = text_member(item, "codec_name").value_or("");
    out.profile = text_member(item, "profile").value_or("");
    out.codec_tag_string = text_member(item, "codec_tag_string").value_or("");
  }
  for (const Json* item : items) {
    const Json* tags = member(item, "tags");
    if (tags == nullptr || !tags->is_object()) continue;
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (!it.value().is_string()) continue;
      const std::string& value = it.value().get_ref<const std::string&>();
      // Text tags are tried as named fields, and those holding a "<" also as XMP, since a tag can
      // carry a whole packet.
      xmp_original_signals(out.signals, it.key(), value);
      if (value.find('<') != std::string::npos) parse_xmp_sidecar(value, out.signals);
    }
  }
  // This opens the media file itself, so the result depends on more than the JSON; a path that
  // cannot be opened adds nothing.
  if (ext == "mp4" || ext == "mov") read_embedded_xmp(media_path, out.signals);

  out.drone = drone_clip(format, streams, media_path);
  return out;
}

Result<MediaClassification> probe_media_streams(const std::string& probe_program, const std::string& media_path) {
  MediaToolCommand command{probe_program,
                           {"-v", "error", "-show_format", "-show_entries", std::string(kProbeEntries), "-of", "json",
                            media_path}};
  // The deadline is counted from this call, so each file of a list has its own 60 seconds.
  auto run = run_media_tool(command, std::chrono::steady_clock::now() + kProbeAllowance, kProbeStdoutCap);
  if (!run) {
    const std::string& message = run.error().message;
    // For a start failure the caller gets the text after the prefix; other run errors become
    // kUnreadableVideo.
    if (starts_with(message, kMediaToolStartFailed)) return err(message.substr(std::string_view(kMediaToolStartFailed).size()));
    return err(kUnreadableVideo);
  }
  // A bad exit and a cut report share the general message, while JSON errors below reach the
  // caller with their own text.
  if (run->wait_status != 0 || run->stdout_truncated) return err(kUnreadableVideo);
  return classify_probe_json(run->stdout_bytes, media_path);
}

std::vector<Result<MediaClassification>> probe_media_streams_list(const std::string& probe_program,
                                                                  const std::vector<std::string>& media_paths) {
  // Slots are made up front so that results keep the order of media_paths and threads never resize
  // the vector.
  std::vector<Result<MediaClassification>> out(media_paths.size(), Result<MediaClassification>(err(kUnreadableVideo)));
  std::atomic<size_t> next{0};
  auto work = [&] {
    // next++ gives each index to exactly one thread, so no two threads write the same slot and no
    // lock is needed.
    for (size_t i = next++; i < media_paths.size(); i = next++) out[i] = probe_media_streams(probe_program, media_paths[i]);
  };
  // hardware_concurrency may return 0, which the clamp raises to 2. Three files on a 16-core
  // machine use 3 threads; an empty list asks for 0.
  const size_t threads = std::min<size_t>(media_paths.size(), std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  run_on_threads(threads, work);
  return out;
}

bool is_supported_video_file(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return false;
  // Names with a leading dot are refused, among them the "._" companion files that macOS writes on
  // some volumes.
  if (is_valid_utf8(*name) && !name->empty() && (*name)[0] == '.') return false;
  auto ext = name_extension(*name);
  if (!ext || !is_valid_utf8(*ext)) return false;
  static constexpr std::array<std::string_view, 14> kSupported = {"mp4", "mov", "m4v", "mts",  "mxf",  "avi",  "mkv",
                                                                  "mpg", "r3d", "crm", "ari", "m2ts", "mpeg", "braw"};
  const std::string lower = ascii_lower(*ext);
  return std::find(kSupported.begin(), kSupported.end(), lower) != kSupported.end();
}

std::optional<std::string> colour_class(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  // An empty tag is "other", since none is kept for the absence of a tag.
  if (tag->empty()) return "other";
  const std::string t = ascii_lower(*tag);
  if (t == "bt709") return "bt709";
  // "bt2020nc" is the matrix name and joins the primaries' "bt2020"; a transfer name such as
  // "bt2020-10" falls through to "other".
  if (t == "bt2020" || t == "bt2020nc") return "bt2020";
  if (t == "smpte2084") return "smpte2084";
  if (t == "arib-std-b67") return "hlg";
  if (t == "unknown" || t == "unspecified") return "unspecified";
  return "other";
}

}  // namespace vl
