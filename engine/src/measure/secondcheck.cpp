/*
 * Produces a clip's per-frame analysis records, from a cache file when a usable one exists and
 * otherwise by running the decoder. load_second_check first decides whether shake data is still to
 * be measured, then load_second_check_stamped tries the .vlm file, then the older JSON file, then
 * combined_decode. One decoder run can serve both the analysis filter and the shake measurement;
 * if that shared run fails, the analysis is repeated alone, so shake trouble costs only the .shk
 * file and not the records. Cache writes are best effort and never turn a good load into an error.
 * The small public functions build the filter graph, the cache key and the frame limits, and
 * condense the records into a summary.
 */
#include "measure/secondcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/cache.h"
#include "setup/context.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "setup/options.h"
#include "measure/shake.h"
#include "base/stats.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/writer.h"

namespace vl {

namespace {

// The first n code points of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0, i = 0;
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut never
  // lands inside a character: "aéb" with n = 2 stops at byte 3, after the two-byte é.
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

// Compares representations, not values: a NaN equals an identical NaN, while 0.0 and -0.0 differ.
// The migration check needs this strictness, as it asks whether a file gives back exactly what was
// written.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The four motion values count for every record, the six detail values only in state 1, since
// other records carry no measured details to compare.
bool same_records(const std::vector<AnalysisFrame>& a, const std::vector<AnalysisFrame>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.state != y.state) return false;
    if (!same_bits(x.motionX, y.motionX) || !same_bits(x.motionY, y.motionY) ||
        !same_bits(x.zoom, y.zoom) || !same_bits(x.rotation, y.rotation))
      return false;
    if (x.state == 1 &&
        (!same_bits(x.fields, y.fields) || !same_bits(x.gridCoverage, y.gridCoverage) ||
         !same_bits(x.fieldDeviation, y.fieldDeviation) ||
         !same_bits(x.regionSpread, y.regionSpread) || !same_bits(x.edgeRadial, y.edgeRadial) ||
         !same_bits(x.sideAgreement, y.sideAgreement)))
      return false;
  }
  return true;
}

// Cache hits are announced as two events per load, in this order, and only in JSON mode. A load
// that has to decode emits neither.
void emit_cache_events(const EngineOptions& options, Writer& out, const SecondCheckRequest& r) {
  if (!options.json) return;
  for (const char* stage : {"cache-hit", "parse-cache-hit"})
    emit_json_event(out, "", {{"clip", JsonValue::of(r.display_name)},
                              {"file", JsonValue::of(r.clip)},
                              {"stage", JsonValue::of(stage)}});
}

struct DecodeOutcome {
  std::vector<AnalysisFrame> records;
  double width = 0;
};

// One decoder run for both consumers, or the analysis pass alone (without a shake target,
// or after the shared run failed).
Result<DecodeOutcome> combined_decode(const EngineOptions& options, EngineRunContext& ctx,
                                      const SecondCheckRequest& r,
                                      const std::optional<std::string>& shake_target,
                                      std::optional<std::string>& reason) {
  const bool level = options.qcOff;
  // Used both when no shake target is set and as the fallback after a failed shared run. Either
  // way the result ends up at r.result_path, so the parsing at the end is common to all routes.
  auto analysis_alone = [&]() -> Result<double> {
    return run_analysis_tool(ctx, r.clip, r.result_path, r.normalise, level, r.source_width,
                             options.analysisWidth);
  };
  // The initial error is a placeholder: each path below assigns the width, whether by the analysis
  // alone, by the shared run or by the fallback.
  Result<double> width = err("");
  if (!shake_target) {
    width = analysis_alone();
  } else {
    double w = js_min(options.analysisWidth, r.source_width);
    std::optional<std::string> failure;
    auto input = clip_input_args(ctx, r.clip, ctx.analysis_program);
    // Created even if the input arguments failed, which is why the branch for an early failure
    // still has a file to remove.
    auto temp = make_result_temp(static_cast<unsigned>(ctx.pid));
    if (!input.ok()) failure = input.error();
    else if (!temp.ok()) failure = temp.error();
    if (!failure) {
      uint32_t h = shake_frame_height(r.source_width, r.source_height);
      // The analysis filter writes to the temporary file, and the copy to r.result_path happens
      // only once the decode has succeeded. A failed decode therefore leaves no half-written
      // result where the parser looks.
      std::string graph = combined_filter_graph(ctx.rate.rational, r.source_width,
                                                options.analysisWidth, r.normalise, level,
                                                temp.value(), h);
      // The decoder's log report tells how many frames the shake chain's rate conversion
      // duplicated by design (a 24 fps source gains one a second); those are no decoder repeats.
      auto report = make_temp_file(private_temp_dir(), "decode-", ".log");
      std::vector<std::string> env;
      if (report.ok()) env.push_back(decoder_report_env(report.value()));
      auto shake =
          measure_shake(ctx.analysis_program, combined_decode_args(input.value(), graph), h, env);
      // Stays 0 when there is no report, or when its totals don't match the frames read. Every
      // identical frame then counts as a decoder repeat, so doubt leads to shake data not being
      // saved rather than to bad data being kept.
      uint64_t by_design = 0;
      if (report.ok()) {
        if (shake.ok()) {
          if (auto text = read_regular_file(report.value(), 64u << 20, false))
            by_design = rate_filter_duplicates(*text, shake.value().frames).value_or(0);
        }
        ::unlink(report.value().c_str());
      }
      if (!shake.ok()) {
        failure = shake.error();
        ::unlink(temp.value().c_str());
      } else if (auto copied = copy_result_file(temp.value(), r.result_path); !copied.ok()) {
        failure = copied.error();
        ::unlink(temp.value().c_str());  // a failed run leaves nothing in the temporary folder
      } else {
        ::unlink(temp.value().c_str());
        const ShakeMeasurement& m = shake.value();
        // The comparison guards the unsigned subtraction: 12 identical frames with 10 by design
        // leave 2 repeats, while 8 with 10 by design give 0 instead of wrapping around to a huge
        // number.
        const uint64_t repeated = m.identical_frames > by_design ? m.identical_frames - by_design : 0;
        // A reason set here only withholds the .shk file. The analysis result from the same run is
        // still used and parsed below.
        if (repeated > 0) {
          reason = "the decoder repeated " + std::to_string(repeated) + " frame" +
                   (repeated == 1 ? "" : "s");
        } else if (m.pairs.empty()) {
          // Fewer than two frames give no pair, and decode_shake_cache rejects a file without
          // pairs, so writing one would only create a cache entry that is measured again.
          reason = "the decode returned no readings";
        } else {
          (void)write_atomic(*shake_target, encode_shake_cache(m.pairs));
        }
        width = w;
      }
    } else if (temp.ok()) {
      ::unlink(temp.value().c_str());
    }
    if (failure) {
      // The failure becomes a reason for the warning line, shortened to 160 code points. Only a
      // failure of the analysis run that follows is returned as an error.
      reason = "combined decode failed: " + first_chars(mask_tool_words(*failure), 160);
      width = analysis_alone();
    }
  }
  if (!width.ok()) return err(width.error());
  double w = width.value();
  // Rounds to an even height, in step with the graph's "-2" scaling: 1920x1080 at width 854 gives
  // 480.375, halved and rounded to 240, then doubled to 480.
  double h = js_round(w * r.source_height / r.source_width / 2) * 2;
  auto parsed = parse_analysis_result(r.result_path, w, h, r.max_frames);
  if (!parsed.ok()) return err(parsed.error());
  return DecodeOutcome{std::move(parsed.value()), w};
}

}  // namespace

// Splits the video in two: branch a is resampled, scaled down if wider than the analysis width,
// optionally normalised and analysed; branch b becomes the small grey frames for the shake meter.
// The shake branch must stay last, because rate_filter_duplicates takes the highest-numbered fps
// filter to be the shake one.
std::string combined_filter_graph(const std::string& rate_text, double source_width,
                                  double analysis_width, bool normalise, bool level,
                                  const std::string& temp_path, uint32_t shake_height) {
  double w = js_min(analysis_width, source_width);
  // Scaling only ever shrinks: a 1920-wide source with analysis width 854 gets ",scale=854:-2", a
  // 640-wide one gets no scale step.
  std::string scale = (source_width > w) ? ",scale=" + format_js_number(w) + ":-2" : "";
  std::string norm = normalise ? ",normalize=smoothing=30,format=yuv420p" : "";
  return "[0:v]split[a][b];[a]fps=" + rate_text + scale + norm + "," + analysis_filter_head() +
         (level ? "8" : "15") + analysis_result_option() + "'" + escape_filter_quote(temp_path) +
         "'[o];[b]" + shake_filter_chain(shake_height) + "[g]";
}

// Options apply to the output named after them, so the order matters: [o] goes to the null muxer,
// where the analysis filter's own file is the real product, and [g] goes as raw video to standard
// output. measure_shake cuts that stream into frames by size alone, so nothing else may be written
// there.
std::vector<std::string> combined_decode_args(const std::vector<std::string>& input_args,
                                              const std::string& graph) {
  // No hardware decoder exists on this platform: never "-hwaccel".
  std::vector<std::string> args = {"-hide_banner", "-y"};
  args.insert(args.end(), input_args.begin(), input_args.end());
  for (const char* a : {"-filter_complex"}) args.push_back(a);
  args.push_back(graph);
  for (const char* a : {"-map", "[o]", "-an", "-f", "null", "-", "-map", "[g]", "-an", "-f",
                        "rawvideo", "pipe:1"})
    args.push_back(a);
  return args;
}

// The margin is 10 percent but at least 250 frames: 60 s at 25 fps gives 1500 + 250 = 1750, and
// 600 s gives 15000 + 1500 = 16500. The negated comparisons also catch NaN, and the limit is
// tested before the cast so that the value fits size_t.
size_t result_frame_cap(double duration, double fps) {
  if (!(duration > 0) || !(fps > 0) || !std::isfinite(duration * fps))
    return kDefaultMaxResultFrames;
  double expected = std::ceil(duration * fps);
  double cap = expected + std::max(250.0, expected * 0.1);
  if (cap >= static_cast<double>(kDefaultMaxResultFrames)) return kDefaultMaxResultFrames;
  return static_cast<size_t>(cap);
}

// A clip of 60 s at 25 fps needs at least 750 cached records. Very short clips floor to 0 and are
// raised to 1, so an empty list is never accepted under this floor.
size_t cached_frame_floor(double duration, double fps) {
  if (!(duration > 0) || !(fps > 0) || !std::isfinite(duration * fps)) return 1;
  double half = std::floor(duration * fps / 2);
  if (half >= static_cast<double>(kDefaultMaxResultFrames)) return kDefaultMaxResultFrames;
  return std::max<size_t>(1, static_cast<size_t>(half));
}

// Two runs share a cache file only if this text is identical, for example
// "S|fps25|w854|h480|norm30v3|swdec|p1-v3110" for stamp key S. Changing any part, even the order,
// makes the files stored so far unreachable.
std::string second_check_key_text(const std::string& stamp_key, const std::string& rate_text,
                                  double w, double h, bool normalise, bool hardware) {
  return stamp_key + "|fps" + rate_text + "|w" + format_js_number(w) + "|h" +
         format_js_number(h) + (normalise ? "|norm30v3" : "") + (hardware ? "" : "|swdec") +
         "|p1-v3110";
}

// All or nothing: one entry of the wrong shape, with an unknown name, a non-number or an
// implausible value rejects the whole list, and the caller then decodes afresh.
std::optional<std::vector<AnalysisFrame>> records_from_motion_json(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed.ok() || !parsed.value().is_array()) return std::nullopt;
  std::vector<AnalysisFrame> out;
  out.reserve(parsed.value().items.size());
  for (const auto& item : parsed.value().items) {
    if (!item.is_object()) return std::nullopt;
    size_t n = item.members.size();
    if (n != 4 && n != 10) return std::nullopt;
    AnalysisFrame f;
    // Keys are unique after parsing, so n known names are exactly the expected set.
    std::pair<const char*, double*> slots[10] = {
        {"motionX", &f.motionX},         {"motionY", &f.motionY},
        {"zoom", &f.zoom},               {"rotation", &f.rotation},
        {"fields", &f.fields},           {"gridCoverage", &f.gridCoverage},
        {"fieldDeviation", &f.fieldDeviation}, {"regionSpread", &f.regionSpread},
        {"edgeRadial", &f.edgeRadial},   {"sideAgreement", &f.sideAgreement}};
    for (const auto& m : item.members) {
      // Only the first n slots are searched, so a 4-member entry may hold nothing but the motion
      // values. The slot order is therefore part of the check: the four motion names must come
      // first.
      auto slot = std::find_if(slots, slots + n, [&](const auto& s) { return m.key == s.first; });
      if (slot == slots + n || !m.value.is_number()) return std::nullopt;
      *slot->second = m.value.number;
    }
    if (!frame_values_plausible(f)) return std::nullopt;
    // State 1 marks a record with measured details, the kind second_check_summary counts; entries
    // with 4 members keep the default state.
    if (n == 10) f.state = 1;
    out.push_back(f);
  }
  return out;
}

Result<SecondCheckLoad> load_second_check(const EngineOptions& options, EngineRunContext& ctx,
                                          Writer& out, const SecondCheckRequest& r) {
  // 1. Shake target: the .shk path when no valid file is there yet (a damaged one is replaced
  // like a missing one).
  std::optional<std::string> shake_target;
  // This first stamp only names the .shk file. If it fails, or there is no cache folder, no target
  // is set and a later decode runs the analysis alone.
  auto stamp = file_stamp(r.clip);
  if (stamp.ok() && r.cache_dir) {
    std::string shk = cache_file_path(*r.cache_dir, shake_cache_key(stamp.value()), ".shk");
    struct stat st {};
    if (::stat(shk.c_str(), &st) != 0) {
      shake_target = shk;
    } else {
      auto bytes = read_cache_file(shk);
      if (!bytes || !decode_shake_cache(*bytes)) shake_target = shk;
    }
  }
  // 2. The stamp once more.
  return load_second_check_stamped(options, ctx, out, r, shake_target, file_stamp(r.clip));
}

// The shake target matters only if a decode takes place: a hit in either cache returns without
// starting the decoder, and the .shk file is then not produced in this call.
Result<SecondCheckLoad> load_second_check_stamped(const EngineOptions& options,
                                                  EngineRunContext& ctx, Writer& out,
                                                  const SecondCheckRequest& r,
                                                  std::optional<std::string> shake_target,
                                                  const Result<FileStamp>& stamp) {
  std::optional<std::string> reason;
  auto decode = [&]() -> Result<SecondCheckLoad> {
    auto d = combined_decode(options, ctx, r, shake_target, reason);
    if (!d.ok()) return err(d.error());
    // The load has succeeded at this point; the warning only says why the shake data was not kept.
    if (reason) {
      print_line(out, "   \xE2\x9A\xA0 " + r.display_name + ": second check data not saved (" +
                          *reason + ", " + (hardware_decoding() ? "hardware" : "software") +
                          " decode) \xE2\x80\x94 later runs of this clip are slower");
    }
    return SecondCheckLoad{std::move(d.value().records), d.value().width, true};
  };

  // Without a stamp (or without a cache folder) nothing is looked up, stored or announced:
  // no .shk either, so the analysis pass runs alone.
  if (!stamp.ok() || !r.cache_dir) {
    shake_target.reset();
    return decode();
  }

  // 3. Key and cache paths.
  double w = js_min(options.analysisWidth, r.source_width);
  // Must stay the same formula as in combined_decode, so that the key names the size at which the
  // records are really parsed.
  double h = js_round(w * r.source_height / r.source_width / 2) * 2;
  std::string key = second_check_key_text(file_stamp_key(stamp.value()), ctx.rate.rational, w, h,
                                          r.normalise, hardware_decoding());
  std::string hash = cache_key_hash(key);
  std::string vlm_path = cache_file_path(*r.cache_dir, hash, ".vlm");
  std::string json_path = cache_file_path(*r.cache_dir, hash, ".motion.json");

  // A cached list that cannot belong to this clip is damage: a miss, measured and replaced.
  auto fits = [&r](const std::vector<AnalysisFrame>& records) {
    return records.size() >= r.min_frames && records.size() <= r.max_frames;
  };

  // 4. A valid .vlm file.
  if (auto bytes = read_cache_file(vlm_path)) {
    if (auto records = decode_vlm(*bytes); records && fits(*records)) {
      emit_cache_events(options, out, r);
      return SecondCheckLoad{std::move(*records), w, false};
    }
  }

  // 5. The older JSON form: migrate it.
  if (auto text = read_cache_file(json_path)) {
    if (auto records = records_from_motion_json(*text); records && fits(*records)) {
      // The JSON file is deleted only after the new file has been read back and matches bit for
      // bit. Otherwise the new file goes and the JSON stays for another try; the records are
      // returned in both cases.
      if (write_atomic(vlm_path, encode_vlm(*records)).ok()) {
        auto back = read_cache_file(vlm_path);
        auto decoded = back ? decode_vlm(*back) : std::nullopt;
        if (decoded && same_records(*decoded, *records)) ::unlink(json_path.c_str());
        else ::unlink(vlm_path.c_str());
      } else {
        ::unlink(vlm_path.c_str());
      }
      emit_cache_events(options, out, r);
      return SecondCheckLoad{std::move(*records), w, false};
    }
  }

  // 6. Decode, then store.
  auto loaded = decode();
  // A failed decode stores nothing, so the next call starts again from the cache lookup.
  if (!loaded.ok()) return loaded;
  (void)write_atomic(vlm_path, encode_vlm(loaded.value().records));
  return loaded;
}

std::optional<JsonValue> second_check_summary(const std::vector<AnalysisFrame>& records,
                                              bool normalised) {
  std::vector<double> values;
  for (const auto& f : records)
    if (f.state == 1 && std::isfinite(f.fields)) values.push_back(f.fields);
  // Also protects the division and the front() call below, which need at least one value.
  if (values.empty()) return std::nullopt;
  // The tenth percentile and the minimum are read by position, so the values must be in ascending
  // order.
  values = sorted_copy(values);
  double sum = 0;
  for (double v : values) sum += v;
  size_t n = values.size();
  double mean = parse_js_number(format_js_fixed(sum / static_cast<double>(n), 1));
  // With 25 values the index is floor(2.5) = 2, the third smallest; below 10 values it is 0, the
  // same as the minimum.
  double p10 = values[static_cast<size_t>(std::floor(static_cast<double>(n) * 0.1))];
  JsonValue obj = JsonValue::object();
  obj.add("frames", JsonValue::of(static_cast<double>(n)));
  obj.add("fieldsMean", JsonValue::of(mean));
  obj.add("fieldsP10", JsonValue::of(p10));
  obj.add("fieldsMin", JsonValue::of(values.front()));
  if (normalised) obj.add("recovered", JsonValue::of(true));
  return obj;
}

// The first "fieldsMean" member decides; a summary that lacks it is not usable, whatever else it
// holds.
bool summary_usable(const std::optional<JsonValue>& summary) {
  if (!summary || !summary->is_object()) return false;
  for (const auto& m : summary->members)
    if (m.key == "fieldsMean") return m.value.is_number();
  return false;
}

}  // namespace vl
