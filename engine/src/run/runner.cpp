#include "run/runner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "base/ahead.h"
#include "base/leftovers.h"
#include "base/privtmp.h"
#include "setup/context.h"
#include "media/events.h"
#include "base/files.h"
#include "base/process.h"
#include "base/result.h"
#include "base/text.h"
#include "base/tool_args.h"
#include "base/writer.h"
#include "media/media.h"
#include "measure/measure.h"
#include "setup/options.h"
#include "run/pipeline.h"
#include "render/report.h"
#include "render/ramp_phase.h"
#include "base/utf8.h"
#include "media/tools.h"

namespace vl {

namespace {

// An environment value that is set, valid text and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// UTF-16 code units of a valid UTF-8 text.
std::u16string utf16_units(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Best effort: a failure is not reported here.
void create_dir_all(const std::string& path) { (void)make_folders(path); }

// Entry names of a folder, one level deep; unreadable names are skipped.
std::vector<std::string> list_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

std::string parent_text(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool portable_paths_flag() {
  const char* raw = std::getenv("VL_PORTABLE_PATHS");
  if (raw == nullptr) return true;
  std::string v(trim_unicode_space(raw));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(v == "0" || v == "off" || v == "false");
}

// Files that runs killed outright left behind (their process ids are in the names): analysis
// and steadying results in the private temporary folder, cache files half written, reports
// half written. Files of processes still running are left alone.
void remove_leftovers_of_dead_runs(const std::optional<std::string>& cache_dir,
                                   const std::string& report_dir) {
  const std::string ext = analysis_result_extension();
  const std::string prefixes[] = {analysis_temp_prefix(), "vl_stab_", "vl_arcprobe_"};
  auto ends_with = [](const std::string& name, std::string_view tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  remove_files_of_dead_processes(private_temp_dir(), [&](const std::string& name) -> pid_t {
    if (!ends_with(name, ext)) return 0;
    for (const auto& prefix : prefixes)
      if (name.rfind(prefix, 0) == 0)
        return pid_in_name(name, prefix.size(), name.find('_', prefix.size()));
    return 0;
  });
  // "{cache file}.{pid}.part"
  if (cache_dir)
    remove_files_of_dead_processes(*cache_dir, [&](const std::string& name) -> pid_t {
      if (!ends_with(name, ".part")) return 0;
      size_t end = name.size() - 5, dot = name.rfind('.', end - 1);
      return dot == std::string::npos ? 0 : pid_in_name(name, dot + 1, end);
    });
  // ".{report name}.{pid}.{24 hex}.tmp"
  remove_files_of_dead_processes(report_dir, [&](const std::string& name) -> pid_t {
    if (name[0] != '.' || !ends_with(name, ".tmp") || name.size() < 31) return 0;
    size_t hex_dot = name.size() - 4 - 24 - 1;
    if (name[hex_dot] != '.') return 0;
    size_t dot = name.rfind('.', hex_dot - 1);
    return dot == std::string::npos || dot == 0 ? 0 : pid_in_name(name, dot + 1, hex_dot);
  });
}

}  // namespace

void sort_names_js_order(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return utf16_units(a) < utf16_units(b);
  });
}

bool has_video_extension(const std::string& name) {
  static const std::array<std::string_view, 8> exts = {"mp4", "mov", "m4v", "mts",
                                                       "mxf", "avi", "mkv", "m2ts"};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

namespace {

// The clips of the inputs: a folder gives its video files (no hidden ones) in name order, a file
// itself.
Result<std::vector<std::string>> clip_list(const std::vector<std::string>& inputs) {
  std::vector<std::string> clips;
  for (const auto& input : inputs) {
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) return err("Input not found: " + input);
    if (S_ISDIR(st.st_mode)) {
      auto names = list_names(input);
      sort_names_js_order(names);
      for (const auto& name : names) {
        if (name[0] == '.' || !has_video_extension(name)) continue;
        clips.push_back(join_path({input, name}));
      }
    } else {
      clips.push_back(input);
    }
  }
  if (clips.empty()) return err("No video files in input(s).");
  return clips;
}

// The run's output folder (--out, else "trimmed" beside the first input) with its footage and
// data folders, all made.
struct OutputFolders {
  std::string out_dir;
  std::string data_dir;
  EnginePaths paths;
};
OutputFolders make_output_folders(const EngineOptions& options) {
  OutputFolders made;
  if (options.outDir) {
    made.out_dir = *options.outDir;
  } else {
    const std::string& first = options.inputs.front();
    made.out_dir = is_dir(first) ? join_path({first, "trimmed"}) : join_path({parent_text(first), "trimmed"});
  }
  create_dir_all(made.out_dir);
  // The job folder is never made again once it moved away while this run works in it.
  keep_folder(made.out_dir);
  EnginePaths& paths = made.paths;
  paths.footage = join_path({made.out_dir, "footage"});
  made.data_dir = join_path({made.out_dir, "data"});
  paths.trims = join_path({paths.footage, "trims"});
  paths.ramps = join_path({paths.footage, "ramps"});
  if (!options.relativeDir.empty()) {
    paths.trims = join_path({paths.trims, options.relativeDir + " — trims"});
    paths.ramps = join_path({paths.ramps, options.relativeDir + " — ramps"});
  }
  create_dir_all(paths.trims);
  create_dir_all(paths.ramps);
  create_dir_all(made.data_dir);
  return made;
}

// The programs the run starts: FFMPEG, FFPROBE and FFMPEG_ENC, else those in ~/.local/bin (the
// encoder ffmpeg8 there when it exists, else the analysis program).
struct EnginePrograms {
  std::string analysis;
  std::string probe;
  std::string encoder;
};
EnginePrograms engine_programs() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && is_valid_utf8(h)) home = h;
  auto home_tool = [&](const char* name) { return home + "/.local/bin/" + name; };
  EnginePrograms programs;
  programs.analysis = env_text("FFMPEG").value_or(home_tool("ffmpeg"));
  programs.probe = env_text("FFPROBE").value_or(home_tool("ffprobe"));
  if (auto e = env_text("FFMPEG_ENC")) {
    programs.encoder = *e;
  } else {
    struct stat st;
    std::string ff8 = home_tool("ffmpeg8");
    programs.encoder = ::stat(ff8.c_str(), &st) == 0 ? ff8 : programs.analysis;
  }
  return programs;
}

// The build check: the analysis program runs and has the analysis filter. The filter list comes
// with the banner, whose first line is the decoder's version line: one program start answers
// both (none when it shows no version line: that build is asked with -version when a decode
// needs it).
Result<std::optional<bool>> check_analysis_build(const std::string& analysis) {
  auto run = run_tool(analysis, {"-filters"});
  if (!run.ok()) return err(run.error());
  if (!run->success()) return err("ffmpeg not runnable at " + analysis + " (set FFMPEG env var)");
  if (!contains_text(run->stdout_bytes, analysis_filter_name())) return err("Analysis tool unavailable in this ffmpeg build.");
  std::optional<bool> decoder_modern;
  std::string banner = utf8_lossy(run->stderr_bytes);
  if (banner.find("ffmpeg version") != std::string::npos) decoder_modern = version_text_above_6(banner);
  return decoder_modern;
}

}  // namespace
int engine_main(const std::vector<std::string>& args, Writer& out, Writer& errw) {
  auto parsed = parse_engine_options(args);
  if (!parsed.ok()) {
    print_line(errw, parsed.error());
    return 1;
  }
  const EngineOptions& options = parsed.value();
  if (options.inputs.empty()) {
    print_line(errw, "No input given.");
    return 1;
  }
  auto listed = clip_list(options.inputs);
  if (!listed.ok()) {
    print_line(errw, listed.error());
    return 1;
  }
  const std::vector<std::string>& clips = listed.value();
  const OutputFolders folders = make_output_folders(options);
  const std::string& out_dir = folders.out_dir;
  const std::string& data_dir = folders.data_dir;
  const EnginePaths& paths = folders.paths;
  const EnginePrograms programs = engine_programs();
  // The build check, while the first clip's probe runs beside it (its answer waits for its turn;
  // a failed start is asked again then, and reported).
  std::optional<ProbeAhead> first_probe;
  if (!options.rampsOnly) first_probe.emplace(programs.probe, clips.front());
  auto decoder_modern = check_analysis_build(programs.analysis);
  if (!decoder_modern.ok()) {
    print_line(errw, decoder_modern.error());
    return 1;
  }
  // The banner.
  std::string banner = "velloran v" + std::string(kEngineVersion) + " — " + std::to_string(clips.size()) +
                       " clip(s) → " + out_dir;
  if (options.dryRun) banner += "  [dry-run]";
  if (!options.ramps.empty()) banner += "  [ramps: " + join_texts(options.ramps, ",") + "]";
  print_line(out, banner);
  print_line(out, "");
  // The run context and its cache folder.
  FrameRate work_rate = options.rampsOnly ? options.conformRate : options.analysisRate.value_or(options.conformRate);
  EngineRunContext ctx = make_engine_context(programs.analysis, programs.probe, programs.encoder, work_rate, options);
  if (*decoder_modern) ctx.decoder_is_modern.emplace(programs.analysis, **decoder_modern);
  std::string cache_dir = env_text("VELLORAN_CACHE_DIR").value_or(default_cache_dir());
  if (!options.cachesOff) ctx.cache_dir = cache_dir;
  bool portable = portable_paths_flag();
  // The report and the ramp settings.
  std::vector<std::string> report_lines = {report_header_line()};
  RampSettings ramp_settings = make_ramp_settings(options);
  {
    std::string report_path = join_path({data_dir, options.report});
    remove_leftovers_of_dead_runs(ctx.cache_dir, parent_text(report_path));
  }
  // The deferred ramp phase.
  if (options.rampsOnly) {
    run_ramp_phase2(options, ctx, out, ramp_settings, paths.ramps, clips, data_dir, report_lines);
    return 0;
  }
  // The clips.
  for (const auto& clip : clips) {
    if (!(ctx.rate == work_rate)) ctx.set_rate(work_rate);
    std::string name = base_name(clip);
    ctx.pending_lines.clear();
    ctx.pending_log.clear();
    ClipAnalysisRecord record;
    record.analysisWidth = options.analysisWidth;
    Status st = process_clip(options, ctx, out, ramp_settings, paths, clip, name, data_dir, out_dir,
                             ctx.cache_dir, portable, report_lines, record);
    if (st.ok()) continue;
    print_line(out, "\n   ✗ " + name + ": " + st.error());
    if (options.json) emit_error_event(out, clip, name, st.error());
    report_lines.push_back(failed_clip_row(name, st.error(), options.analysisWidth));
  }
  // The report.
  std::string report_path = join_path({data_dir, options.report});
  // A report that is not on disk must not look like a finished run to whoever merges it.
  if (Status written = write_report_file(report_path, report_text(report_lines)); !written.ok()) {
    print_line(errw, "could not write the report " + report_path + ": " + written.error());
    return 1;
  }
  print_line(out, "\nreport → " + report_path);
  return 0;
}

int engine_entry(const std::vector<std::string>& args) {
  // A closed output must not end the run: writes fail and are dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  // The analysis filter's worker threads spin while they wait unless told otherwise, taking
  // the CPU that the decoders (and other engines) need. A value the user set stays.
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  // Stopped by SIGTERM or SIGINT, the run takes its children and unfinished files with it.
  end_run_cleanly_on_signals();
  StdoutWriter out;
  StderrWriter errw;
  return engine_main(args, out, errw);
}

}  // namespace vl
