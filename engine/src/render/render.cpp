/*
 * Cuts one trim from a source clip into a hidden part file beside the output and renames it over
 * the output only after a length check. The source frame rate picks the path: close to the conform
 * rate the streams are copied, otherwise the frames are encoded again with stretched timestamps,
 * so that each one is kept and the clip plays at a different speed. The part file is claimed
 * before ffmpeg starts and removed when the tool run or the length check fails, so an existing
 * output survives a failed attempt.
 */
#include "render/render.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "setup/context.h"
#include "media/encode.h"
#include "media/ffmpeg.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "base/leftovers.h"
#include "base/privtmp.h"
#include "base/utf8.h"

namespace vl {

namespace {


std::string stderr_text(const ToolOutput& run) { return utf8_lossy(run.stderr_bytes); }

}  // namespace

// With process id 42 and tag "part", "/a/clip.mov" becomes "/a/.clip.42.part.mov". The tag goes
// only into names ending in ".mov": "/a/clip.mp4" becomes "/a/.clip.42.mp4". The extension stays
// last because ffmpeg picks the container by it, and the shared folder keeps the final rename
// within one directory.
std::string trim_part_path(const std::string& output, std::string_view tag) {
  size_t slash = output.rfind('/');
  std::string dir;
  std::string name;
  if (slash == std::string::npos) {
    dir = ".";
    name = output;
  } else {
    dir = slash == 0 ? "/" : output.substr(0, slash);
    name = output.substr(slash + 1);
  }
  // The process id keeps two renders of one output (two engines, or two instances on one
  // folder) out of each other's part file: each verifies and renames only what it wrote.
  const std::string own = "." + std::to_string(::getpid());
  static constexpr std::string_view mov = ".mov";
  if (name.size() >= mov.size() && name.compare(name.size() - mov.size(), mov.size(), mov) == 0) {
    name = name.substr(0, name.size() - mov.size()) + own + "." + std::string(tag) + ".mov";
  } else if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    // A dot at position 0 starts a hidden name rather than an extension, so such a name gets the
    // id at its end.
    name.insert(dot, own);
  } else {
    name += own;
  }
  // For the root folder dir is dropped, which avoids a double slash.
  return (dir == "/" ? "" : dir) + "/." + name;
}

// Keeps the source's bits per frame, plus half as much again, at the conform rate, held between 40
// and 150 megabits. 100000000 bits per second at 50 fps are 2000000 per frame; at 25 fps that
// gives 75, so "75M". An unknown or zero frame rate or bit rate gives "150M".
std::string conform_bitrate(const MediaProbe& probe, double conform_fps) {
  double fps = probe.fps;
  double megabits = 150;
  if (fps > 0 && probe.bit_rate / fps > 0) {
    double per_frame = probe.bit_rate / fps;
    megabits = js_round(conform_fps * per_frame * 1.5 / 1000000);
    if (megabits < 40) megabits = 40;
    if (megabits > 150) megabits = 150;
  }
  return format_js_number(megabits) + "M";
}

// The descriptor is closed at once because ffmpeg opens the file by its path. Since the file then
// already exists, both command lines need "-y".
Status claim_part_file(const std::string& path) {
  remove_own_file(path);
  auto fd = create_exclusive(path);
  if (!fd.ok()) return err("could not create " + fd.error());
  ::close(fd.value());
  return {};
}

// rename replaces an existing target in one step, so a reader sees either the old file or the new
// one. On failure the part file stays where it was.
Status rename_over(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return err(std::strerror(errno));
  return {};
}

Result<TrimResult> render_trim(EngineRunContext& ctx, const EncodeSource& source,
                               const std::string& source_path, const std::string& output,
                               const MediaProbe& probe, double in, double out) {
  const std::string part = trim_part_path(output);
  // A stale part file from an earlier run goes; the new one is ours alone.
  auto claimed = claim_part_file(part);
  if (!claimed.ok()) return err(claimed.error());
  // Used for failures up to and including the length check: drops the part file and passes the
  // message on.
  auto fail = [&](std::string message) -> Result<TrimResult> {
    remove_own_file(part);
    return err(std::move(message));
  };

  const double conform_fps = ctx.fps;
  // Held as doubles so that the products and quotients below are not integer arithmetic.
  const double conform_num = ctx.rate.numerator;
  const double conform_den = ctx.rate.denominator;
  // Written as a negation so that a NaN frame rate also takes the copy path. 24 against 23.976
  // differs by 0.024 and is encoded again.
  const bool copy = !(std::fabs(probe.fps - conform_fps) > 0.02);

  TrimResult result;
  if (copy) {
    // Standing before "-i", "-ss" and "-t" apply to the input: ffmpeg seeks first and reads only
    // the wanted length.
    std::vector<std::string> args{"-hide_banner", "-y",
                                  "-ss", format_js_fixed(in, 3),
                                  "-t", format_js_fixed(out - in, 3),
                                  "-i", source_path,
                                  "-c", "copy",
                                  "-avoid_negative_ts", "make_zero",
                                  "-map_metadata", "0"};
    // A rotation that is NaN or 0 adds no tag.
    if (!std::isnan(source.rotation) && source.rotation != 0) {
      args.push_back("-metadata:s:v:0");
      args.push_back("rotate=" + format_js_number(source.rotation));
    }
    args.insert(args.end(), {"-movflags", "+faststart+write_colr", part});
    auto run = run_tool(ctx.analysis_program, args);
    if (!run.ok()) return fail(run.error());
    if (!run->success()) return fail("copy trim failed: " + tool_error_excerpt(stderr_text(*run), 4));
  } else {
    const double fps = probe.fps;
    // Counts source frames, all of which are kept: 2 s at 50 fps are 100 frames. The negated test
    // below lifts both 0 and NaN to one frame.
    double frames = js_round((out - in) * fps);
    if (!(frames >= 1)) frames = 1;
    // Aims half a frame ahead of the wanted one, so rounding in the timestamps cannot skip it. For
    // in = 2 at 50 fps that is 99.5 / 50 = 1.99, and the first frame from there on is number 100
    // at 2.0. At in = 0 the result is negative and becomes 0.
    double start = (js_round(in * fps) - 0.5) / fps;
    if (!(start >= 0)) start = 0;
    // Source rate divided by conform rate, computed from the exact fractions. 50/1 to 25/1 gives
    // 2: timestamps are stretched to double and the clip plays at half speed.
    const double speed = probe.num * conform_den / (probe.den * conform_num);
    std::string filter = setparams_filter(source);
    while (!filter.empty() && filter.front() == ',') filter.erase(0, 1);

    auto input = run_ffmpeg(ctx, source_path, ctx.encoder_program);
    if (!input.ok()) return fail(input.error());
    std::vector<std::string> args{"-hide_banner", "-y", "-ss", format_js_fixed(start, 6),
                                  "-itsscale", format_js_number(speed)};
    args.insert(args.end(), input->begin(), input->end());
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-an", "-frames:v", format_js_number(frames), "-r", ctx.rate.rational});
    // With the numerator as the track's time scale each frame lasts exactly 1001 ticks, so rates
    // like 24000/1001 are stored without rounding.
    if (ctx.rate.denominator == 1001)
      args.insert(args.end(), {"-video_track_timescale", std::to_string(ctx.rate.numerator)});
    args.insert(args.end(), {"-avoid_negative_ts", "make_zero"});
    auto codec = encoder_args(source, ctx, conform_bitrate(probe, conform_fps));
    args.insert(args.end(), codec.begin(), codec.end());
    auto colour = color_args(source);
    args.insert(args.end(), colour.begin(), colour.end());
    args.insert(args.end(), {"-map_metadata", "0"});
    auto container = container_args();
    args.insert(args.end(), container.begin(), container.end());
    args.insert(args.end(), {"-movflags", "+faststart+write_colr", part});

    auto run = run_encode(ctx, args);
    if (!run.ok()) return fail(run.error());
    if (!run->success())
      return fail("conform render failed: " + tool_error_excerpt(stderr_text(*run), 4));
    // The 100 frames of the example last 4 s at 25 fps. The length check reads this value whenever
    // `conformed` is set, so the two must be set together.
    result.expected_duration =
        parse_js_number(format_js_fixed(frames * conform_den / conform_num, 3));
    result.speed_ratio = speed;
    result.conformed = true;
  }

  // Verify the part file before it may replace anything.
  // A part file that cannot be probed or renamed stays; the next attempt removes it.
  auto probed = probe_media_with(ctx.probe_program, part);
  if (!probed.ok()) return err(probed.error());
  // An unknown duration counts as 0, which keeps NaN out of the comparisons and the message.
  double rendered = std::isnan(probed->duration) ? 0 : probed->duration;
  bool passes = false;
  std::string expected_text;
  if (result.conformed) {
    // Compares whole frames and allows two either way, since container durations are rounded: 4 s
    // at 25 fps passes with 98 to 102 frames.
    double want_frames = js_round(*result.expected_duration * conform_fps);
    double got_frames = js_round(rendered * conform_fps);
    passes = std::fabs(want_frames - got_frames) <= 2;
    expected_text = format_js_number(want_frames) + " frames";
  } else {
    double expected = out - in;
    double tolerance = std::min(expected / 2, 0.5);
    passes = rendered > tolerance;
    expected_text = format_js_fixed(expected, 2) + "s";
  }
  if (!passes)
    return fail("trim verify failed: rendered " + format_js_fixed(rendered, 2) + "s, expected ~" +
                expected_text + " (previous good file, if any, left untouched)");

  auto renamed = rename_over(part, output);
  if (!renamed.ok()) return err(renamed.error());
  return result;
}

}  // namespace vl
