/*
 * Generates small clips that differ in rate, codec, range and tags, and measures media files by
 * running the staged vl-probe and parsing its text output. render_context points the engine at the
 * staged programs or at replacements, such as a ToolScript's path. That script logs its arguments
 * before running its body, and read_tool_calls turns the log back into argument lists, so a test
 * can check which commands were run.
 */
#include "support/render_fixtures.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "support/fixtures.h"

namespace vltest {

std::string tiny_clip(ClipKind kind) {
  const std::string size = "320x180";
  // The rate is passed as text so that 30000/1001 reaches the filter as an exact fraction rather
  // than a rounded decimal.
  auto video = [&](const std::string& rate, double seconds) {
    return "testsrc2=s=" + size + ":r=" + rate + ":d=" + std::to_string(seconds);
  };
  const std::vector<std::string> x264{"-c:v", "libx264", "-preset", "ultrafast", "-g", "12",
                                      "-pix_fmt", "yuv420p"};
  const std::vector<std::string> bt709{"-color_primaries", "bt709", "-color_trc", "bt709",
                                       "-colorspace", "bt709", "-color_range", "tv"};
  // Joins argument groups in the order given. The order matters to FFmpeg: input options must
  // precede their "-i", and the codec and colour options must follow the inputs to apply to the
  // output.
  auto cat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  switch (kind) {
    case ClipKind::Fps25:
      return make_clip("render-25.mov", cat({{"-f", "lavfi", "-i", video("25", 2)}, x264}));
    case ClipKind::Fps25Audio:
      return make_clip("render-25a.mov",
                       cat({{"-f", "lavfi", "-i", video("25", 2), "-f", "lavfi", "-i",
                             "sine=f=440:d=2", "-shortest"},
                            x264, {"-c:a", "aac"}}));
    case ClipKind::Fps50:
      return make_clip("render-50.mov",
                       cat({{"-f", "lavfi", "-i", video("50", 2)}, x264, bt709}));
    case ClipKind::Fps2997:
      return make_clip("render-2997.mov",
                       cat({{"-f", "lavfi", "-i", video("30000/1001", 2), "-f", "lavfi", "-i",
                             "sine=f=440:d=2", "-shortest"},
                            x264, {"-c:a", "aac"}}));
    case ClipKind::ProRes10:
      return make_clip("render-prores50.mov",
                       cat({{"-f", "lavfi", "-i", video("50", 2), "-f", "lavfi", "-i",
                             "sine=f=440:d=2", "-shortest", "-c:v", "prores_ks", "-profile:v",
                             "2", "-pix_fmt", "yuv422p10le"},
                            bt709, {"-c:a", "pcm_s16le"}}));
    case ClipKind::H264Pc422:
      return make_clip("render-h264-422pc.mov",
                       {"-f", "lavfi", "-i", video("25", 2), "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv422p10le", "-color_range", "pc"});
    case ClipKind::HevcHdr:
      // With scene cuts off and both key frame intervals at 25, the 25 fps clip has a key frame
      // each second: at 0, 1 and 2 s. repeat-headers writes the stream headers again at each of
      // them.
      return make_clip(
          "render-hdr.mov",
          {"-f", "lavfi", "-i", video("25", 3), "-c:v", "libx265", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
           "-colorspace", "bt2020nc", "-x265-params",
           "log-level=error:keyint=25:min-keyint=25:scenecut=0:hdr10=1:hdr10-opt=1:repeat-headers=1:"
           "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
           ":max-cll=1000,400",
           "-tag:v", "hvc1"});
    case ClipKind::ShakyHead:
      // A still picture that shakes hard for the first second, then holds still.
      return make_clip(
          "render-shakyhead.mov",
          {"-f", "lavfi", "-i", "testsrc2=s=480x270:r=25:d=4", "-vf",
           "crop=320:180:x='if(lt(t,1),80+60*sin(t*37),80)':y='if(lt(t,1),45+40*cos(t*29),45)'",
           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

vl::EngineRunContext render_context(const std::string& rate_text, const std::string& encoder,
                                    const std::string& analysis) {
  vl::EngineRunContext ctx;
  ctx.analysis_program = analysis.empty() ? stage_dir() + "/vl-analysis" : analysis;
  ctx.probe_program = stage_dir() + "/vl-probe";
  ctx.encoder_program = encoder.empty() ? stage_dir() + "/vl-render" : encoder;
  for (const auto& r : vl::standard_frame_rates())
    if (r.text == rate_text) ctx.set_rate(r);
  return ctx;
}

std::vector<std::string> stream_types(const std::string& path) {
  // "p=0" drops the section name, leaving the bare type on each line. The exit status isn't
  // checked, so a probe that prints nothing gives an empty list.
  auto r = run_process(stage_dir() + "/vl-probe", {"-v", "error", "-show_entries",
                                                   "stream=codec_type", "-of", "csv=p=0", path});
  std::vector<std::string> out;
  for (const auto& line : split_lines(r.out))
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string video_entry(const std::string& path, const std::string& entry) {
  // "nw=1:nk=1" removes the section wrapper and the key, leaving just the value. No output gives
  // an empty string.
  auto r = run_process(stage_dir() + "/vl-probe",
                       {"-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=" + entry, "-of", "default=nw=1:nk=1", path});
  auto lines = split_lines(r.out);
  return lines.empty() ? "" : lines[0];
}

int count_frames(const std::string& path) {
  // "-count_frames" makes the probe decode the whole stream, and nb_read_frames is filled in only
  // with it. Output that doesn't start with a number counts as 0.
  auto r = run_process(stage_dir() + "/vl-probe",
                       {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                        "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path});
  return std::atoi(r.out.c_str());
}

double probed_duration(const std::string& path) {
  auto r = run_process(stage_dir() + "/vl-probe", {"-v", "error", "-show_entries",
                                                   "format=duration", "-of", "csv=p=0", path});
  // NaN fails equality and ordering comparisons alike, whereas 0 could pass for a very short file.
  if (r.status != 0 || r.out.empty()) return std::nan("");
  return std::strtod(r.out.c_str(), nullptr);
}

std::vector<double> keyframe_times(const std::string& path) {
  // "-skip_frame nokey" makes the decoder drop all but the key frames, so each line holds one key
  // frame's time. strtod stops at the first character that isn't part of the number, so a trailing
  // separator does no harm.
  auto r = run_process(stage_dir() + "/vl-probe",
                       {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                        "-show_entries", "frame=pts_time", "-of", "csv=p=0", path});
  std::vector<double> out;
  for (const auto& line : split_lines(r.out))
    if (!line.empty()) out.push_back(std::strtod(line.c_str(), nullptr));
  return out;
}

ToolScript::ToolScript(const std::string& label, const std::string& body) {
  std::string dir = fresh_dir("tool-" + label);
  path = dir + "/" + label;
  log = dir + "/calls.log";
  // The loop puts a newline after each argument, so a call with "-i" and "a.mov" logs three lines:
  // "-i", "a.mov" and "@@END@@". The log path sits in single quotes and must not contain one
  // itself.
  write_file(path,
             // The whole record in one write, so wrappers running side by side never mix lines.
             "#!/bin/sh\n"
             "rec=''\n"
             "for a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
             "printf '%s@@END@@\\n' \"$rec\" >> '" +
                 log + "'\n" + body + "\n");
  // The script is run as a program in its own right, so it needs the execute permission.
  chmod(path.c_str(), 0755);
}

std::vector<std::vector<std::string>> read_tool_calls(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  // A log that doesn't exist means that the script was never called, which gives an empty list.
  if (!file_exists(log)) return out;
  for (const auto& line : split_lines(read_file(log))) {
    // Only the end marker completes a call, so arguments after the last marker are dropped. An
    // argument that contains a newline comes back as several entries.
    if (line == "@@END@@") {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> ToolScript::calls() const { return read_tool_calls(log); }

ToolScript logging_ffmpeg(const std::string& label) {
  // exec replaces the shell, so the caller gets the real program's exit status directly. The
  // quoted "$@" keeps arguments with spaces whole.
  return ToolScript(label, "exec " + stage_dir() + "/vl-render \"$@\"");
}

}  // namespace vltest
