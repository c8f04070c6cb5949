/*
 * Takes one clip from its probe to its delivered moments. process_clip fills a ClipState from the
 * user's window or from the automatic analysis, may mark it as speech, then copies it into a
 * DeliveryClip for the moment loop and writes a JSON guard record for automatic clips. Every stage
 * reads what earlier ones left in that state, so the speech flags must be set before the copy is
 * made, and the state must outlive the loop because the delivered curve pointer refers into it.
 * Probe, speech check, analysis and delivery errors end the clip; a failed speech copy, list entry
 * or guard record does not.
 */
#include "run/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "picking/autopreset.h"
#include "media/cache.h"
#include "picking/clipguards.h"
#include "curve/luma.h"
#include "run/deliver.h"
#include "run/runner.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "measure/measure.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "base/relpath.h"
#include "measure/secondcheck.h"
#include "measure/speech.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/writer.h"

namespace vl {

namespace {

constexpr const char* kClipMark = "\xE2\x96\xB8";  // ▸
constexpr const char* kWarn = "\xE2\x9A\xA0";      // ⚠
constexpr const char* kNote = "\xE2\x9A\x91";      // ⚑
constexpr const char* kDash = "\xE2\x80\x94";      // —
constexpr const char* kEnDash = "\xE2\x80\x93";    // –
// The short suffix of the analysis result file name, stored scrambled (".vsr").
constexpr std::string_view kResultSuffix = "\x74\x2c\x29\x28";

std::string num(double x) { return format_js_number(x); }

// Flushes at once because status text often ends without a newline; a later line continues it, or
// starts with a carriage return to overwrite it.
void progress(Writer& out, const std::string& text) {
  out.write(text);
  out.flush();
}

void print_flush(Writer& out, const std::string& text) {
  out.write(text);
  out.flush();
}

// Falls back to "/" when the folder can't be read or its name isn't valid UTF-8, so callers get an
// absolute path in every case.
std::string current_dir_text() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the path didn't fit, so the buffer doubles (4096, 8192, …) and the call is
    // repeated; other errors end the search.
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  std::string text = buf.data();
  // The lossy conversion alters the text just when it holds invalid UTF-8, so comparing the two
  // serves as the validity test.
  return utf8_lossy(text) == text ? text : "/";
}

// Copies `from` into `dir` under its base name unless that name exists. The copy is written
// to an exclusively created temporary name and linked into place without replacing anything.
Result<bool> copy_if_absent(const std::string& from, const std::string& dir) {
  std::string dest = join_path({dir, base_name(from)});
  struct stat st {};
  // lstat doesn't follow links, so even a dangling symlink counts as a taken name and is left
  // alone.
  if (::lstat(dest.c_str(), &st) == 0) return false;
  // The temporary name lies in the target folder because a hard link can't cross file systems.
  auto temp = make_temp_file(dir, "." + base_name(from) + ".", ".part");
  if (!temp.ok()) return err(temp.error());
  ::unlink(temp.value().c_str());
  if (auto copied = copy_result_file(from, temp.value()); !copied.ok()) return err(copied.error());
  // link fails when the destination exists, where rename would silently replace it.
  if (::link(temp.value().c_str(), dest.c_str()) != 0) {
    // Saved before the cleanup, since unlink may overwrite errno.
    int e = errno;
    ::unlink(temp.value().c_str());
    // Another process took the name after the lstat above; that counts as already present, not as
    // a failure.
    if (e == EEXIST) return false;
    return err(std::strerror(e));
  }
  ::unlink(temp.value().c_str());
  return true;
}

void append_text(const std::string& path, const std::string& text) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses a symlink as
  // the last path component. If the open fails, the entry is dropped and the clip goes on.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all_fd(fd, text);
  ::close(fd);
}

std::string optional_number_text(const std::optional<double>& v) { return v ? num(*v) : "null"; }

// The steady clock isn't moved by changes to the system time, so a measured span can't come out
// negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The process id keeps two engine processes that share a data folder from using the same result
// file for clips with the same stem.
std::string analysis_result_name(const std::string& clip_path, int pid) {
  return file_stem_text(clip_path) + "." + std::to_string(pid) + unscramble_literal(kResultSuffix);
}

// Fits the pick into the clip, or takes the whole clip without one. A pick of 9.9 to 12 in a 10 s
// clip becomes 9.7 to 10, with a warning line.
ManualWindow manual_window(const EngineOptions& options, double duration) {
  ManualWindow w;
  if (options.pick) {
    double pin = options.pick->first, pout = options.pick->second;
    // The start stays at least 0.3 s before the clip's end; the outer maximum brings it back to 0
    // for shorter clips and negative picks.
    w.in = js_max(js_min(pin, duration - 0.3), 0);
    // The window is stretched to at least 0.2 s, so 4 to 4.1 becomes 4 to 4.2. The duration limit
    // is applied last and wins: a 0.1 s clip gives 0 to 0.1.
    w.out = js_min(js_max(pout, w.in + 0.2), duration);
    // An end up to 0.05 s past the clip is trimmed without a warning, such as 10.03 in a 10 s
    // clip. Stretching a short pick or lifting a negative start isn't reported either.
    if (pin > duration - 0.3 || pout > duration + 0.05) {
      w.clamp_line = std::string("   ") + kWarn + " pick " + format_js_fixed(pin, 2) + "-" + format_js_fixed(pout, 2) +
                     "s exceeds this clip (" + format_js_fixed(duration, 2) + "s) " + kDash +
                     " clamped to " + format_js_fixed(w.in, 2) + "-" + format_js_fixed(w.out, 2) + "s";
    }
    w.label = std::string("manual pick ") + format_js_fixed(w.in, 2) + kEnDash + format_js_fixed(w.out, 2) + "s";
  } else {
    w.in = 0;
    w.out = duration;
    w.label = "ramp-as-is (whole clip)";
  }
  return w;
}

// computed tells whether any analysis run reported computing its result, kept_computed whether the
// run whose records are in use did. The two differ when a retry ran and one of the runs was
// discarded.
Status remove_analysis_result(Writer& out, const std::string& path, bool computed,
                              bool kept_computed) {
  // With nothing computed, the removal is just a precaution and its outcome is ignored.
  if (!computed) {
    ::unlink(path.c_str());
    return {};
  }
  if (::unlink(path.c_str()) == 0) return {};
  // Read before anything is printed, since later calls may change errno.
  int e = errno;
  if (e == ENOENT) {
    // The file was read completely before it vanished; the analysis stands.
    print_line(out, std::string("\n   ") + kNote + " analysis result file was already gone: " + path);
    return {};
  }
  // A file that can't be removed fails the clip when the kept records were computed. If the first
  // run computed its result but the kept retry did not, the failure is passed over.
  if (!kept_computed) return {};
  return err(std::strerror(e));
}

// Fields are added in a fixed order. Optional ones are left out rather than written as null,
// except mid, which becomes "nomid" when there is no fingerprint.
JsonValue guard_record(const GuardRecordInput& in) {
  JsonValue g = JsonValue::object();
  g.add("clip", JsonValue::of(in.display_name));
  g.add("file", JsonValue::of(in.clip_path));
  g.add("mid", JsonValue::of(in.mid ? *in.mid : std::string("nomid")));
  g.add("midContract", JsonValue::of(2));
  g.add("engine", JsonValue::of(kEngineVersion));
  g.add("srcDuration", JsonValue::of(in.duration));
  g.add("srcFps", JsonValue::of(in.fps));
  if (in.auto_preset) {
    g.add("autoPreset", JsonValue::of(*in.auto_preset));
    g.add("autoSteppedUp", JsonValue::of(in.auto_stepped_up));
  }
  if (in.mid) {
    g.add("fingerprint", JsonValue::of(*in.mid));
    if (!in.full_fingerprint_sha256.empty())
      g.add("fullFingerprintSha256", JsonValue::of(in.full_fingerprint_sha256));
  }
  // JSON numbers are doubles here, which hold whole byte counts exactly up to 2^53.
  g.add("sizeBytes", JsonValue::of(static_cast<double>(in.size_bytes)));
  g.add("durationSeconds", JsonValue::of(in.duration));
  g.add("sourceRelative", JsonValue::of(in.source_relative));
  g.add("originalSource", JsonValue::of(in.original_source));
  return g;
}

namespace {

// What the analysis of a clip hands to the moment loop.
struct ClipState {
  bool manual = false;
  std::optional<std::pair<double, double>> manual_seconds;
  // Set when the contrast-normalised retry failed or was still unusable; the Auto preset choice
  // reads it too.
  bool force_review = false;
  // Set when the normalised retry was accepted or speech was found.
  bool lower_ok = false;
  std::optional<uint8_t> auto_preset;
  bool auto_stepped_up = false;
  std::vector<std::pair<int64_t, int64_t>> auto_extras;
  // Empty when the analysis found too little contrast, which triggers the retry.
  std::optional<JsonValue> summary;
  std::vector<AnalysisFrame> records;
  double width = 0;
  // Owns the curve that the moment loop reads through a pointer; stays empty for manual clips.
  std::optional<ClipGuardResult> guarded;
  std::vector<MomentEntry> moments;
  std::optional<EngineOptions> clip_options;  // the accepted Auto preset's options
};

// One clip-guard pass under the user's options. The Auto preset choice replaces it with --auto.
Status analyse_clip_moments(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                            const std::string& clip_path, const MediaProbe& probe,
                            const std::optional<std::string>& cache_dir, ClipState& state) {
  if (!options.autoPresets.empty()) {
    auto choice = run_auto_preset_choice(options, ctx, out, state.records, state.width, clip_path,
                                         probe.fps, probe.duration, cache_dir.value_or(""),
                                         state.force_review);
    if (!choice.ok()) return err(choice.error());
    state.auto_preset = choice.value().preset;
    state.auto_stepped_up = choice.value().steppedUp;
    state.auto_extras = std::move(choice.value().extras);
    // Copied before the next statement moves the same vector into the guard result; in the other
    // order this would read a moved-from vector.
    state.moments = choice.value().moments;
    state.guarded = ClipGuardResult{std::move(choice.value().analysis),
                                    std::move(choice.value().moments)};
    // These options replace the user's for the moment loop alone; the guard record is still
    // written from the user's.
    state.clip_options = std::move(choice.value().options);
    return {};
  }
  std::optional<std::vector<LumaKeyframe>> luma;
  auto guarded = apply_clip_guards(options, ctx, out, state.records, state.width, clip_path,
                                   probe.fps, probe.duration, cache_dir.value_or(""), luma, true);
  if (!guarded.ok()) return err(guarded.error());
  // Copied first for the same reason: the whole guard result is moved away on the next line.
  state.moments = guarded.value().moments;
  state.guarded = std::move(guarded.value());
  return {};
}

// A missing folder or a failed write leaves the clip without a record but doesn't fail it, as its
// moments are already delivered by then.
void write_guard_record(const EngineOptions& options, const std::string& clip_path,
                        const std::string& display_name, const std::string& data_dir,
                        bool portable_paths, const MediaProbe& probe,
                        const ClipState& state) {
  std::string guards = join_path({data_dir, "guards"});
  if (!make_folders(guards)) return;
  // A failed fingerprint still yields a record, stored under "nomid" and without the measured
  // size.
  auto fp = fingerprint_file(clip_path, probe.duration);
  GuardRecordInput in;
  in.display_name = display_name;
  in.clip_path = clip_path;
  if (fp.ok()) {
    in.mid = fp.value().sha256Sample;
    in.size_bytes = fp.value().sizeBytes;
  }
  in.duration = probe.duration;
  in.fps = probe.fps;
  if (state.auto_preset) {
    in.auto_preset = preset_name(*state.auto_preset);
    in.auto_stepped_up = state.auto_stepped_up;
  }
  in.full_fingerprint_sha256 = options.fullFingerprintSha256;
  // The folder that holds the report is the data folder.
  in.source_relative = relative_report_path(data_dir, clip_path, current_dir_text());
  // The name joins the clip's stem and its fingerprint, so a rerun on the same content replaces
  // its own record, while a clip with the same stem but another fingerprint gets a separate file.
  std::string target = join_path({guards, file_stem_text(clip_path) + "." +
                                              (in.mid ? *in.mid : std::string("nomid")) + ".json"});
  in.original_source = clip_path;
  // With portable paths, the source named by an earlier record is carried over, so a clip that has
  // moved keeps its earlier location. This has to be read before the write below replaces that
  // record.
  if (portable_paths) {
    if (auto text = read_cache_file(target, 1 << 20)) {
      auto old = parse_json(*text);
      if (old.ok() && old.value().is_object()) {
        const JsonValue* o = old.value().get("originalSource");
        const JsonValue* f = old.value().get("file");
        // An earlier record without a textual originalSource supplies its file path instead; with
        // neither, the current clip path stands.
        if (o != nullptr && o->is_text()) in.original_source = o->text;
        else if (f != nullptr && f->is_text()) in.original_source = f->text;
      }
    }
  }
  (void)write_atomic(target, to_json_text(guard_record(in)));
}

// The window the user picked: one confident moment, at its own seconds.
void take_manual_window(const EngineOptions& options, EngineRunContext& ctx, Writer& out, const std::string& head,
                        const std::string& clip_path, const std::string& display_name, const MediaProbe& probe,
                        ClipState& state) {
  ManualWindow w = manual_window(options, probe.duration);
  if (w.clamp_line) print_line(out, *w.clamp_line);
  progress(out, head + w.label + "\n");
  if (options.json)
    emit_json_event(out, "", {{"clip", JsonValue::of(display_name)},
                              {"file", JsonValue::of(clip_path)},
                              {"stage", JsonValue::of("start")}});
  // The exact seconds travel beside the rounded frames below. At 25 frames per second 0.02 s is
  // frame 0.5, which rounds to 1 and would come back as 0.04 s.
  state.manual_seconds = std::make_pair(w.in, w.out);
  MomentEntry entry;
  entry.moment.startFrame = static_cast<int64_t>(js_round(w.in * ctx.fps));
  entry.moment.endFrame = static_cast<int64_t>(js_round(w.out * ctx.fps));
  entry.moment.grade = "ok";
  entry.moment.score = 0;
  entry.moment.bar = 1.0;
  entry.moment.floorRelaxed = 0;
  entry.moment.confident = 1;
  entry.primary = 1;
  state.moments.push_back(entry);
}

// One run of the combined analysis, its time added to the run's and the clip's.
Result<SecondCheckLoad> timed_second_check(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                                           const SecondCheckRequest& req, ClipAnalysisRecord& record) {
  // The time is added before the result is looked at, so failed runs count, and a clip analysed
  // twice carries the sum of both.
  auto t0 = std::chrono::steady_clock::now();
  auto loaded = load_second_check(options, ctx, out, req);
  double elapsed = seconds_since(t0);
  ctx.analysis_ms += elapsed * 1000;
  record.analysisMs += elapsed * 1000;
  return loaded;
}

// The automatic analysis: the combined decode (once more with contrast normalisation when the
// first finds too little contrast; a clip that stays unusable is forced to review), its result
// file removed, then the clip guards or the Auto preset choice pick the moments.
Status analyse_automatically(const EngineOptions& options, EngineRunContext& ctx, Writer& out, const std::string& head,
                             const std::string& clip_path, const std::string& display_name,
                             const std::string& data_dir, const std::optional<std::string>& cache_dir,
                             const MediaProbe& probe, ClipAnalysisRecord& record, ClipState& state) {
  // Both analysis runs use this one path, so a single removal after the last of them is enough.
  std::string result_path = join_path({data_dir, analysis_result_name(clip_path, ctx.pid)});
  progress(out, head + "\xE2\x80\xA6 analyzing");
  if (options.json)
    emit_json_event(out, "\n", {{"clip", JsonValue::of(display_name)},
                                {"file", JsonValue::of(clip_path)},
                                {"stage", JsonValue::of("start")}});
  SecondCheckRequest req;
  req.clip = clip_path;
  req.source_width = probe.width;
  req.source_height = probe.height;
  req.display_name = display_name;
  req.result_path = result_path;
  req.normalise = false;
  req.cache_dir = cache_dir;
  req.max_frames = result_frame_cap(probe.duration, ctx.fps);
  req.min_frames = cached_frame_floor(probe.duration, ctx.fps);

  // The keyframe luma that the guards ask for later runs beside the decode.
  LumaAhead luma_ahead(ctx, clip_path, cache_dir.value_or(""), options.cachesOff);
  auto first = timed_second_check(options, ctx, out, req, record);
  if (!first.ok()) return err(first.error());
  // Tracked separately: any_computed covers both runs, while kept_computed follows the run whose
  // records stay in the state.
  bool any_computed = first.value().computed;
  bool kept_computed = first.value().computed;
  state.records = std::move(first.value().records);
  state.width = first.value().width;
  // Works on the records just moved into the state, so it has to come after that move.
  state.summary = second_check_summary(state.records, false);

  if (!state.summary) {
    // Low contrast: once more with contrast normalisation.
    progress(out, std::string("\r") + kClipMark + " " + display_name + "  low-contrast " + kDash +
                      " reanalyzing with contrast normalization");
    req.normalise = true;
    auto second = timed_second_check(options, ctx, out, req, record);
    std::optional<JsonValue> summary2;
    // A failed retry isn't an error for the clip: the first run's records stay and the clip goes
    // to review.
    if (second.ok()) {
      any_computed = any_computed || second.value().computed;
      summary2 = second_check_summary(second.value().records, true);
    }
    if (second.ok() && summary_usable(summary2)) {
      kept_computed = second.value().computed;
      state.records = std::move(second.value().records);
      state.width = second.value().width;
      state.summary = summary2;
      state.lower_ok = true;
    } else {
      state.force_review = true;
    }
  }
  // Taken after the retry is settled, so it is the width of the run that was kept.
  record.effectiveAnalysisWidth = state.width;

  // The records are in memory by now, so the file can go before the guards run, and an error from
  // the guards leaves none behind.
  if (auto removed = remove_analysis_result(out, result_path, any_computed, kept_computed); !removed.ok())
    return removed;
  return analyse_clip_moments(options, ctx, out, clip_path, probe, cache_dir, state);
}

// A clip with speech is kept as a possible piece to camera: copied whole to footage/ptc, its
// moments flagged for review, and listed in pieces-to-camera.txt.
void keep_piece_to_camera(const EngineOptions& options, Writer& out, const EnginePaths& paths,
                          const std::string& clip_path, const std::string& display_name, const std::string& data_dir,
                          const MediaProbe& probe, const SpeechCheck& speech, ClipState& state) {
  std::string bands;
  // has_bands has to imply that fundamental and presence are set, because both are dereferenced
  // below; the four eq values may each be missing and then print as "null".
  if (speech.has_bands) {
    std::string eq = "  eq[60-100:" + optional_number_text(speech.eq[0]) + "dB 100-200:" +
                     optional_number_text(speech.eq[1]) + "dB 200-400:" + optional_number_text(speech.eq[2]) +
                     "dB 400-800:" + optional_number_text(speech.eq[3]) + "dB]";
    // Tilt is fundamental minus presence: -20 dB against -32 dB gives 12.0 dB.
    bands = "  fund " + num(*speech.fundamental) + "dB  presence " + num(*speech.presence) + "dB  tilt " +
            format_js_fixed(*speech.fundamental - *speech.presence, 1) + "dB" + eq;
  }
  // A dry run skips just the copy; the review flag and the list entry still follow.
  if (!options.dryRun) {
    std::string ptc = join_path({paths.footage, "ptc"});
    Result<bool> copied = make_folders(ptc) ? copy_if_absent(clip_path, ptc) : Result<bool>(err(std::strerror(errno)));
    // A false value means the name was already in the folder, so nothing is announced on a rerun.
    if (copied.ok() && copied.value()) {
      std::string dest = join_path({ptc, base_name(clip_path)});
      print_flush(out, "\n   \xE2\x8E\x98 piece to camera " + std::string(kDash) +
                           " full-length copy \xE2\x86\x92 footage/ptc/" + base_name(clip_path));
      if (options.json)
        emit_json_event(out, "\n", {{"clip", JsonValue::of(display_name)},
                                    {"file", JsonValue::of(clip_path)},
                                    {"stage", JsonValue::of("ptc-copy")},
                                    {"dest", JsonValue::of(dest)}});
    } else if (!copied.ok()) {
      print_flush(out, std::string("\n   ") + kWarn + " ptc copy failed: " + copied.error());
    }
  }
  state.lower_ok = true;  // ok moments become review, every moment loses confidence
  double percent = js_round(speech.percent);
  print_flush(out, std::string("\n   ") + kNote + " speech detected (" + num(percent) + "%" + bands + ") " + kDash +
                       " possible piece to camera; kept, flagged review\n");
  // Each run appends, so a clip processed twice is listed twice. Tabs separate the name, duration,
  // speech figures and verdict.
  append_text(join_path({data_dir, "pieces-to-camera.txt"}),
              display_name + "\t" + format_js_fixed(probe.duration, 1) + "s\tspeech " + num(percent) + "%  mod " +
                  num(speech.modulation) + bands + "\tkept-review\n");
}

DeliveryClip delivery_clip(const ClipState& state, const std::string& clip_path, const std::string& display_name,
                           const MediaProbe& probe, const EncodeSource& source, double clip_rate) {
  DeliveryClip delivery;
  delivery.path = clip_path;
  delivery.display_name = display_name;
  delivery.moments = state.moments;
  delivery.manual = state.manual;
  delivery.manual_seconds = state.manual_seconds;
  delivery.force_review = state.force_review;
  delivery.lower_ok = state.lower_ok;
  delivery.auto_preset = state.auto_preset;
  delivery.auto_stepped_up = state.auto_stepped_up;
  delivery.auto_extras = state.auto_extras;
  // Points into the state instead of copying the curve, so the state's guard result must not be
  // replaced or destroyed while the delivery is in use.
  delivery.curve = state.guarded ? &state.guarded->analysis.curve : nullptr;
  delivery.probe = probe;
  delivery.source = source;
  delivery.analysis_rate = clip_rate;
  delivery.effective_analysis_width = state.width;
  return delivery;
}
}  // namespace

Status process_clip(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                    const RampSettings& ramp_settings, const EnginePaths& paths,
                    const std::string& clip_path,
                    const std::string& display_name, const std::string& data_dir,
                    const std::string& /*out_dir*/, const std::optional<std::string>& cache_dir,
                    bool portable_paths, std::vector<std::string>& report_lines,
                    ClipAnalysisRecord& record) {
  auto probed = probe_media(ctx, clip_path);
  if (!probed.ok()) return err(probed.error());
  const MediaProbe& probe = probed.value();

  // No hardware decoder exists here: every decoding run is a software one.
  set_hardware_decoding(false);

  ClipState state;
  // Either option skips the analysis; when both are given, manual_window uses the pick.
  state.manual = options.pick.has_value() || options.rampAsIs;

  // The piece-to-camera check.
  SpeechCheck speech;
  // Manual clips aren't checked, nor are clips of exactly 12 s or less.
  if (options.skipPtc && !state.manual && probe.duration > 12.0) {
    auto checked = check_speech(ctx, clip_path);
    if (!checked.ok()) return err(checked.error());
    speech = checked.value();
  }

  // The encode source, handed to the renderers by the moment loop.
  EncodeSource source = source_for_encode(options.colorTagRec709, options.sourceCodec, probe);
  // Read before the analysis, which receives the context by mutable reference, so delivery gets
  // the rate the clip began with.
  const double clip_rate = ctx.fps;

  std::string head = std::string(kClipMark) + " " + display_name + "  " + num(probe.width) + "x" +
                     num(probe.height) + " " + format_js_fixed(probe.fps, 2) + "p " +
                     format_js_fixed(probe.duration, 1) + "s  ";
  if (state.manual) {
    take_manual_window(options, ctx, out, head, clip_path, display_name, probe, state);
  } else if (Status analysed = analyse_automatically(options, ctx, out, head, clip_path, display_name, data_dir,
                                                     cache_dir, probe, record, state);
             !analysed.ok()) {
    return analysed;
  }
  // Runs after the moments are picked but before delivery_clip copies the state, or the lowered
  // confidence wouldn't reach the moment loop.
  if (speech.speech) keep_piece_to_camera(options, out, paths, clip_path, display_name, data_dir, probe, speech, state);

  Status delivered = deliver_moments(state.clip_options ? *state.clip_options : options, ctx, out, ramp_settings, paths,
                                     data_dir, cache_dir, report_lines,
                                     delivery_clip(state, clip_path, display_name, probe, source, clip_rate));
  // A failed delivery returns here, so no guard record is written for the clip.
  if (!delivered.ok()) return delivered;

  // The guard record, for automatic clips.
  if (!state.manual) write_guard_record(options, clip_path, display_name, data_dir, portable_paths, probe, state);
  return {};
}

}  // namespace vl
