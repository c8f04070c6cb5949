/*
 * Answers a preview order from the job's cache or encodes it with the render program. An order is
 * validated, turned into a cache key, and then waits for preview_lock before the cache is looked
 * at. A miss is encoded into a ".partial.mp4" beside the final name and renamed once it proves
 * usable. Forward clips and short reversed windows take one run; longer reversed windows are cut
 * by reverse_chunks, encoded piece by piece and joined. Tool arguments are built in one fixed form
 * and then adapted to the installed program. A process-wide generator can be installed in place of
 * all this.
 */
#include "previews/generate.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "base/result.h"
#include "base/tool_args.h"
#include "mediatools/sidecar.h"
#include "core/json_text.h"
#include "core/paths.h"

namespace vl {
namespace {

using nlohmann::ordered_json;

// Probe output that reaches this cap is rejected as truncated instead of being parsed in part.
constexpr size_t kRunStdoutCap = 65536;
constexpr auto kQuestionAllowance = std::chrono::seconds(30);

// Each filter yields even dimensions, which yuv420p needs. The proxy never enlarges and lets -2
// pick an even height that keeps the aspect; half turns a width of 1922 into trunc(480.5)*2 = 960.
// reverse_frames_per_run repeats this arithmetic, so the two have to change together.
constexpr PreviewQuality kQualities[] = {
    {"proxy", "scale=w='min(640,iw)':h=-2:flags=bicubic,format=yuv420p", "1800k"},
    {"half", "scale=w='trunc(iw/4)*2':h='trunc(ih/4)*2':flags=bicubic,format=yuv420p", "12M"},
    {"full", "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2':flags=bicubic,format=yuv420p", "24M"},
};

// Times reach the encoder rounded to a millisecond; the chunk margins in reverse_chunks are chosen
// to survive that.
std::string seconds_text(double seconds) { return fmt::format("{:.3f}", seconds); }

// Guards installed_generator, which may be replaced while previews are being requested on other
// threads.
std::mutex& generator_mutex() {
  static std::mutex mutex;
  return mutex;
}

PreviewGenerator& installed_generator() {
  static PreviewGenerator generator;
  return generator;
}

// What a vl-render can do, learned once per program path.
struct RenderTraits {
  bool above_6 = false;
  bool has_videotoolbox = false;
};

// The lock is held while the program is questioned, so simultaneous first callers wait for one
// answer instead of each starting processes. A failure to run is not remembered, and the next call
// asks again. Traits that were learned stay for the life of the process, even if the program at
// that path is replaced.
std::optional<RenderTraits> render_traits(const std::string& render) {
  static std::mutex mutex;
  static std::map<std::string, RenderTraits> known;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = known.find(render);
  if (found != known.end()) return found->second;
  auto ask = [&](std::vector<std::string> args) -> std::optional<std::string> {
    auto run = run_media_tool(MediaToolCommand{render, std::move(args)},
                              std::chrono::steady_clock::now() + kQuestionAllowance, kRunStdoutCap);
    if (!run) return std::nullopt;
    // Both streams are searched, so it does not matter on which one the program prints its answer.
    return utf8_lossy(run->stdout_bytes) + utf8_lossy(run->stderr_bytes);
  };
  auto version = ask({"-version"});
  auto encoder = ask({"-hide_banner", "-h", "encoder=h264_videotoolbox"});
  if (!version || !encoder) return std::nullopt;
  RenderTraits traits;
  traits.above_6 = version_text_above_6(*version);
  traits.has_videotoolbox = encoder->find("Encoder h264_videotoolbox") != std::string::npos;
  known.emplace(render, traits);
  return traits;
}

// Success takes three things: the runner returned an output, the process exited by itself rather
// than by a signal, and its exit code was 0.
bool run_succeeded(const MediaToolResult& run) {
  return run.ok() && WIFEXITED(run.output().wait_status) && WEXITSTATUS(run.output().wait_status) == 0;
}

std::string trimmed_stderr(const MediaToolOutput& output) {
  return std::string(trim_unicode_space(utf8_lossy(output.stderr_bytes)));
}

// The picture size and frame rate of the first video stream, as displayed (rotation applied).
struct ProbedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0;
};

// Reads a rate written as a fraction or a plain number: "30000/1001" gives about 29.97. A missing
// key, unparsable text or a zero denominator, as in "0/0", gives 0, which the caller treats as
// unknown.
double rate_value(const nlohmann::json& stream, const char* key) {
  if (!stream.contains(key) || !stream[key].is_string()) return 0;
  std::string text = stream[key].get<std::string>();
  size_t slash = text.find('/');
  try {
    if (slash == std::string::npos) return std::stod(text);
    double num = std::stod(text.substr(0, slash));
    double den = std::stod(text.substr(slash + 1));
    return den > 0 ? num / den : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Any doubt about the answer gives no picture, and the caller then falls back to a single reversed
// run. The size and rate only decide how a reversed window is cut, so failing here does not fail
// the preview.
std::optional<ProbedPicture> probe_picture(const std::string& probe, const std::string& source) {
  MediaToolCommand command{probe,
                           {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height,avg_frame_rate,r_frame_rate:stream_side_data=rotation", "-of", "json",
                            source}};
  auto run = run_media_tool(command, std::chrono::steady_clock::now() + kQuestionAllowance, kRunStdoutCap);
  if (!run_succeeded(run) || run->stdout_truncated) return std::nullopt;
  auto doc = parse_json_or_discarded(run->stdout_bytes);
  if (doc.is_discarded() || !doc.contains("streams") || !doc["streams"].is_array() || doc["streams"].empty()) {
    return std::nullopt;
  }
  const auto& stream = doc["streams"][0];
  if (!stream.contains("width") || !stream["width"].is_number_unsigned() || !stream.contains("height") ||
      !stream["height"].is_number_unsigned()) {
    return std::nullopt;
  }
  ProbedPicture picture;
  picture.width = stream["width"].get<uint32_t>();
  picture.height = stream["height"].get<uint32_t>();
  picture.fps = rate_value(stream, "avg_frame_rate");
  // The average rate can be unknown, for example "0/0"; the stream's base rate then stands in. The
  // negated comparison also catches NaN.
  if (!(picture.fps > 0)) picture.fps = rate_value(stream, "r_frame_rate");
  if (picture.width == 0 || picture.height == 0 || !(picture.fps > 0) || !std::isfinite(picture.fps)) return std::nullopt;
  if (stream.contains("side_data_list") && stream["side_data_list"].is_array()) {
    for (const auto& side : stream["side_data_list"]) {
      if (side.contains("rotation") && side["rotation"].is_number()) {
        // Width and height swap for odd quarter turns only: -90 gives -1 and swaps, 180 gives 2
        // and does not. The encoder rotates its input before filtering, so the size used for the
        // frame budget has to be the rotated one.
        long quarter = std::lround(side["rotation"].get<double>() / 90.0);
        if (quarter % 2 != 0) std::swap(picture.width, picture.height);
      }
    }
  }
  return picture;
}

// Removes the listed files when it goes out of scope, whatever happened.
struct RemoveOnExit {
  std::vector<std::string> paths;
  ~RemoveOnExit() {
    // Failures are ignored, so a path can be listed before its file exists.
    for (const auto& path : paths) ::unlink(path.c_str());
  }
};

}  // namespace

MediaToolResult run_reversed_in_chunks(const std::string& render, const std::vector<ReverseChunk>& chunks,
                                       const std::optional<PreviewWindow>& window, const std::string& source,
                                       const std::string& filter, const std::string& proxies, const std::string& stem,
                                       const std::string& partial, const std::string& bitrate) {
  RemoveOnExit cleanup;
  const std::string list_path = child_path(proxies, stem + ".chunks.txt");
  // Paths are registered before anything is written to them, so an early return from a failed run
  // still removes what that run left behind.
  cleanup.paths.push_back(list_path);
  std::string list;
  std::vector<std::string> names;
  for (size_t k = 0; k < chunks.size(); ++k) {
    std::string name = fmt::format("{}.chunk-{}.partial.mp4", stem, k);
    std::string path = child_path(proxies, name);
    cleanup.paths.push_back(path);
    ::unlink(path.c_str());
    // Each chunk is encoded as a small reversed window of its own, without audio. Its frames
    // therefore come out backwards already, and only the order of the chunks remains to be turned
    // round.
    auto run = run_preview_encode(render, PreviewWindow{chunks[k].start_s, chunks[k].span_s}, source, filter, path,
                                  bitrate, true, false);
    if (!run_succeeded(run)) return run;
    names.push_back(std::move(name));
  }
  // Listing the chunks last to first completes the reversal: source chunks 0, 1, 2 play as 2, 1,
  // 0. The names are relative, which the concat demuxer resolves against the folder of the list
  // file, so the chunks and the list have to share a folder.
  for (auto it = names.rbegin(); it != names.rend(); ++it) list += "file '" + *it + "'\n";
  {
    // The inner scope closes the list before the join run opens it, and the flush turns a full
    // disk into an error here rather than a shortened join.
    std::ofstream out(list_path, std::ios::binary | std::ios::trunc);
    out << list;
    if (!out.flush()) return MediaToolError{"Cannot write the preview chunk list.", 500};
  }
  // Stream copy avoids a second encode and works because the chunks share one source, filter,
  // bitrate and encoder setup.
  std::vector<std::string> join = {"-hide_banner", "-loglevel", "error", "-y",      "-f",         "concat",
                                   "-safe",        "0",         "-i",    list_path, "-c",         "copy",
                                   "-movflags",    "+faststart", partial};
  return run_media_tool(MediaToolCommand{render, std::move(join)},
                        std::chrono::steady_clock::now() + preview_run_allowance(window), kRunStdoutCap);
}

namespace {

ordered_json event_head(const PreviewOrder& order) {
  return ordered_json{{"sourcePath", order.source}, {"kind", order.kind}, {"quality", order.quality}};
}

// Runs the whole order from validation to the finished file. Cheap checks and the key come before
// the lock, so a bad request fails without waiting behind another encode; everything that reads or
// changes the cached files comes after it.
Result<std::string> generate_real_preview(App& app, RuntimeState& state, const PreviewOrder& order) {
  // 1–3. The request.
  if (order.reversed && !order.window) return err("Reversed previews are window-scoped — pass the pick window.");
  if (order.kind != "result" && order.kind != "ramp" && order.kind != "source") {
    return err("Preview kind must be result, ramp, or source.");
  }
  const PreviewQuality* quality = preview_quality(order.quality);
  if (!quality) return err("Preview quality must be proxy, half, or full.");

  // 4–9. Programs, source, key.
  auto tools = locate_sidecar(app);
  if (!tools) return err(tools.error());
  if (!stat_is_regular(order.source)) return err("Preview source is missing.");
  struct stat status {};
  if (::stat(order.source.c_str(), &status) != 0) return err(std::strerror(errno));
  auto canonical = canonical_path(order.source);
  if (!canonical) return err("Cannot resolve preview source: " + canonical.error());
  auto mtime = preview_source_mtime_ms(status);
  if (!mtime) return err(mtime.error());
  // The key takes in the resolved path, the modification time and every option of the order. The
  // same stem names the finished file, the partial file, the chunks and the chunk list.
  const std::string stem = preview_cache_key_windowed(utf8_lossy(*canonical), *mtime, order.kind, order.quality,
                                                      order.window, order.reversed);

  // 10–12. The cache folder.
  auto proxies = job_cache_dir(state, "proxies");
  if (!proxies) return err(proxies.error());
  std::error_code ec;
  std::filesystem::create_directories(*proxies, ec);
  if (ec) return err(ec.message());
  Status allowed = authorize_preview_cache(app, *proxies);
  if (!allowed) return err(allowed.error());

  // 13. One generation at a time, in arrival order.
  std::lock_guard<PreviewLock> turn(state.preview_lock);
  Status schema = ensure_preview_schema(*proxies);
  if (!schema) return err(schema.error());

  const std::string complete = child_path(*proxies, stem + ".mp4");
  const std::string partial = child_path(*proxies, stem + ".partial.mp4");
  if (is_usable_preview(complete)) {
    // The file is touched before pruning, and its path is handed to the pruner, because it is
    // about to be returned to the caller.
    touch_preview_file(complete);
    prune_preview_cache(*proxies, complete);
    return utf8_lossy(complete);
  }
  ::unlink(partial.c_str());
  ordered_json progress = event_head(order);
  progress["state"] = "generating";
  (void)emit_event(app, Event::proxy_progress, progress);

  std::string filter = quality->filter;
  // Reversing comes after scaling, so the frames held in memory have the output size, which is the
  // size reverse_frames_per_run budgets for.
  if (order.reversed) filter += ",reverse";
  // Only a forward preview of a source asks for sound; results, ramps and reversed clips are
  // encoded silent.
  const bool audio = order.kind == "source" && !order.reversed;
  std::vector<ReverseChunk> chunks;
  if (order.reversed) {
    // If probing fails, or the window fits one run, the list stays empty and the window is encoded
    // in a single run below.
    if (auto picture = probe_picture(tools->probe, *canonical)) {
      chunks = reverse_chunks(*order.window, picture->fps,
                              reverse_frames_per_run(picture->width, picture->height, order.quality));
    }
  }
  MediaToolResult run = chunks.empty()
                            ? run_preview_encode(tools->render, order.window, *canonical, filter, partial,
                                                 quality->bitrate, order.reversed, audio)
                            : run_reversed_in_chunks(tools->render, chunks, order.window, *canonical, filter, *proxies,
                                                     stem, partial, quality->bitrate);
  // rfind with position 0 is a prefix test. The runner's prefix marks a program that never
  // started, and it is replaced by a preview-specific sentence while the cause after it is kept.
  if (!run.ok() && run.error().message.rfind(kMediaToolStartFailed, 0) == 0) {
    ::unlink(partial.c_str());
    return err("Preview encoder failed to start: " +
               run.error().message.substr(std::string_view(kMediaToolStartFailed).size()));
  }
  // A zero exit code is not enough; the file must also pass the check that cache hits go through.
  // The rename stays within one folder, so the final name does not appear until the file is
  // complete.
  if (run_succeeded(run) && is_usable_preview(partial)) {
    if (::rename(partial.c_str(), complete.c_str()) != 0) {
      // The reason is saved first because unlink can overwrite errno.
      const std::string reason = std::strerror(errno);
      ::unlink(partial.c_str());
      return err("Cannot finish preview proxy: " + reason);
    }
    touch_preview_file(complete);
    prune_preview_cache(*proxies, complete);
    ordered_json ready = event_head(order);
    ready["path"] = utf8_lossy(complete);
    (void)emit_event(app, Event::proxy_ready, ready);
    return utf8_lossy(complete);
  }
  ::unlink(partial.c_str());
  // A run cut short (deadline, lost output) reports the runner's sentence as its detail.
  std::string detail = run.ok() ? trimmed_stderr(run.output()) : run.error().message;
  ordered_json failed = event_head(order);
  failed["error"] = detail;
  (void)emit_event(app, Event::proxy_error, failed);
  if (detail.empty()) return err("Preview proxy generation failed.");
  return err("Preview proxy generation failed: " + detail);
}

}  // namespace

const PreviewQuality* preview_quality(const std::string& name) {
  for (const auto& row : kQualities) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

void install_preview_generator(PreviewGenerator generator) {
  std::lock_guard<std::mutex> lock(generator_mutex());
  installed_generator() = std::move(generator);
}

// The installed function is copied under the lock and called after it is released, so a long
// generation does not block install_preview_generator.
Result<std::string> generate_preview(App& app, RuntimeState& state, const PreviewOrder& order) {
  PreviewGenerator generator;
  {
    std::lock_guard<std::mutex> lock(generator_mutex());
    generator = installed_generator();
  }
  if (generator) return generator(app, state, order);
  return generate_real_preview(app, state, order);
}

std::vector<std::string> preview_encode_args(const std::optional<PreviewWindow>& window, const std::string& source,
                                             const std::string& filter, const std::string& partial,
                                             const std::string& bitrate, bool reversed, bool audio) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
  if (window) {
    // Placed before "-i", "-ss" seeks in the input. A reversed run also limits the input with
    // "-t", because the reverse filter holds all frames it receives before it emits one; a forward
    // run limits the output further down instead.
    args.insert(args.end(), {"-ss", seconds_text(window->start_s)});
    if (reversed) args.insert(args.end(), {"-t", seconds_text(window->span_s)});
  }
  // "-autorotate" stands directly before "-i" here, and adapt_render_args searches for exactly
  // that pair.
  args.insert(args.end(), {"-autorotate", "-i", source});
  if (window && !reversed) args.insert(args.end(), {"-t", seconds_text(window->span_s)});
  // A keyframe at least every 6 frames and no B-frames keep seeking quick, at 30 fps no more than
  // 0.2 s from a keyframe. The rotate tag is cleared because the pixels have already been turned.
  // "+faststart" moves the index to the front of the file.
  args.insert(args.end(), {"-map", "0:v:0", "-vf", filter, "-c:v", "h264_videotoolbox", "-b:v", bitrate, "-realtime",
                           "true", "-allow_sw", "1", "-g", "6", "-keyint_min", "1", "-sc_threshold", "0", "-bf", "0",
                           "-metadata:s:v:0", "rotate=0", "-movflags", "+faststart"});
  if (audio) {
    // The question mark makes the audio map optional, so a source without sound still encodes.
    args.insert(args.end(), {"-map", "0:a:0?", "-c:a", "aac", "-b:a", "128k"});
  } else {
    args.push_back("-an");
  }
  // The output path has to come last, since options apply to the file that follows them.
  args.push_back(partial);
  return args;
}

std::vector<std::string> adapt_render_args(const std::string& render, std::vector<std::string> args) {
  auto traits = render_traits(render);
  if (!traits) return args;  // the run itself will report why the program cannot be used
  if (!traits->above_6) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-autorotate" && args[i + 1] == "-i") {
        // Inserted between the flag and "-i", so "-autorotate -i src" becomes "-autorotate 1 -i
        // src". Otherwise a program that expects a value would take "-i" as that value.
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "1");
        break;
      }
    }
  }
  if (!traits->has_videotoolbox) {
    // If no software encoder can be chosen, the arguments stay as they are and the run reports the
    // failure.
    if (auto software = select_encoder(args)) args = std::move(*software);
  }
  return args;
}

std::chrono::seconds preview_run_allowance(const std::optional<PreviewWindow>& window) {
  if (!window) return std::chrono::hours(4);
  // A 2.3 s window gets 600 + ceil(9.2) = 610 s. A negative or non-finite span counts as 0, and
  // the cap of 1e9 keeps the conversion to an integer in range.
  double span = std::isfinite(window->span_s) ? std::max(0.0, window->span_s) : 0.0;
  return std::chrono::seconds(600) +
         std::chrono::seconds(static_cast<int64_t>(std::ceil(std::min(span, 1e9) * 4)));
}

MediaToolResult run_preview_encode(const std::string& render, const std::optional<PreviewWindow>& window,
                                   const std::string& source, const std::string& filter, const std::string& partial,
                                   const std::string& bitrate, bool reversed, bool audio) {
  auto once = [&](bool with_audio) {
    // Arguments and deadline are made anew for each attempt, so the retry gets its full allowance.
    // Only a run that ended by itself is retried; an error from the runner, such as a missed
    // deadline, is returned at once.
    auto args = adapt_render_args(render, preview_encode_args(window, source, filter, partial, bitrate, reversed, with_audio));
    return run_media_tool(MediaToolCommand{render, std::move(args)},
                          std::chrono::steady_clock::now() + preview_run_allowance(window), kRunStdoutCap);
  };
  MediaToolResult first = once(audio);
  // A run that ended by itself with a failure and asked for audio is tried once more without.
  if (audio && first.ok() && !run_succeeded(first)) return once(false);
  return first;
}

// Follows the quality's filter to the output size, then divides the memory budget by the size of a
// frame. For 1920x1080 as proxy that is 640x360, or 345600 bytes, giving 776 frames; at full
// quality a 3840x2160 frame takes 12441600 bytes and 21 fit.
uint64_t reverse_frames_per_run(uint32_t width, uint32_t height, const std::string& quality) {
  uint64_t w = width, h = height;
  if (quality == "proxy") {
    uint64_t scaled_w = std::min<uint64_t>(640, w);
    uint64_t scaled_h = w == 0 ? 0 : static_cast<uint64_t>(std::llround(static_cast<double>(h) * scaled_w / w / 2.0)) * 2;
    w = scaled_w;
    h = scaled_h;
  } else if (quality == "half") {
    w = w / 4 * 2;
    h = h / 4 * 2;
  } else {
    w = w / 2 * 2;
    h = h / 2 * 2;
  }
  // A yuv420p frame takes one and a half bytes per pixel.
  uint64_t frame_bytes = w * h * 3 / 2;
  // A size that rounds down to nothing, or a frame larger than the budget, still gives 1, because
  // reverse_chunks returns no chunks for 0.
  if (frame_bytes == 0) return 1;
  return std::max<uint64_t>(1, kReverseFrameBudgetBytes / frame_bytes);
}

// Example: start 10 s, span 2 s at 30 fps with 25 frames per run covers frames 300 to 359. The
// chunks hold 25, 25 and 10 frames, start at about 9.983, 10.817 and 11.650 s, and span 0.825,
// 0.825 and 0.325 s. Unusable numbers give an empty list, which the caller takes as a single run.
std::vector<ReverseChunk> reverse_chunks(const PreviewWindow& window, double fps, uint64_t frames_per_run) {
  if (!(fps > 0) || !std::isfinite(fps) || !std::isfinite(window.start_s) || !std::isfinite(window.span_s) ||
      !(window.span_s > 0) || frames_per_run == 0) {
    return {};
  }
  // The frames whose times fall in [start, start + span), numbered from the source's start.
  constexpr double kSlack = 1e-6;
  // Without the slack, a product that lands a hair above a whole number, such as 300.0000000001,
  // would round up to 301 and lose the first frame.
  double first_frame = std::max(0.0, std::ceil(window.start_s * fps - kSlack));
  double end_frame = std::ceil((window.start_s + window.span_s) * fps - kSlack);
  // The upper bound keeps the casts below in range and the chunk list from growing without limit.
  if (!(end_frame > first_frame) || end_frame - first_frame > 1e9) return {};
  auto first = static_cast<uint64_t>(first_frame);
  auto total = static_cast<uint64_t>(end_frame) - first;
  if (total <= frames_per_run) return {};
  // FFmpeg counts an input's "-t" from the first frame it keeps rather than from "-ss"; a span
  // of n − ¼ frames holds exactly n frames either way (and survives the rounding to 1 ms).
  std::vector<ReverseChunk> chunks;
  for (uint64_t done = 0; done < total; done += frames_per_run) {
    uint64_t frames = std::min(frames_per_run, total - done);
    // Seeking to half a frame early keeps rounding from skipping the chunk's first frame or taking
    // in the one before. For frame 0 this would be negative and is held at 0.
    double from = std::max(0.0, (static_cast<double>(first + done) - 0.5) / fps);
    double span = (static_cast<double>(frames) - 0.25) / fps;
    chunks.push_back(ReverseChunk{from, span, frames});
  }
  return chunks;
}

}  // namespace vl
