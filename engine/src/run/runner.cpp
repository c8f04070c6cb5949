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

int engine_main(const std::vector<std::string>& args, Writer& out, Writer& errw) {
  // 1. Options.
  auto parsed = parse_engine_options(args);
  if (!parsed.ok()) {
    print_line(errw, parsed.error());
    return 1;
  }
  const EngineOptions& options = parsed.value();
  // 2. Inputs.
  if (options.inputs.empty()) {
    print_line(errw, "No input given.");
    return 1;
  }
  // 3. Clip list.
  std::vector<std::string> clips;
  for (const auto& input : options.inputs) {
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) {
      print_line(errw, "Input not found: " + input);
      return 1;
    }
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
  if (clips.empty()) {
    print_line(errw, "No video files in input(s).");
    return 1;
  }
  // 5-6. Output folders.
  std::string out_dir;
  if (options.outDir) {
    out_dir = *options.outDir;
  } else {
    const std::string& first = options.inputs.front();
    out_dir = is_dir(first) ? join_path({first, "trimmed"}) : join_path({parent_text(first), "trimmed"});
  }
  create_dir_all(out_dir);
  // The job folder is never made again once it moved away while this run works in it.
  keep_folder(out_dir);
  EnginePaths paths;
  paths.footage = join_path({out_dir, "footage"});
  std::string data_dir = join_path({out_dir, "data"});
  paths.trims = join_path({paths.footage, "trims"});
  paths.ramps = join_path({paths.footage, "ramps"});
  if (!options.relativeDir.empty()) {
    paths.trims = join_path({paths.trims, options.relativeDir + " — trims"});
    paths.ramps = join_path({paths.ramps, options.relativeDir + " — ramps"});
  }
  create_dir_all(paths.trims);
  create_dir_all(paths.ramps);
  create_dir_all(data_dir);
  // 7. Programs.
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && is_valid_utf8(h)) home = h;
  auto home_tool = [&](const char* name) { return home + "/.local/bin/" + name; };
  std::string analysis = env_text("FFMPEG").value_or(home_tool("ffmpeg"));
  std::string probe = env_text("FFPROBE").value_or(home_tool("ffprobe"));
  std::string encoder;
  if (auto e = env_text("FFMPEG_ENC")) {
    encoder = *e;
  } else {
    struct stat st;
    std::string ff8 = home_tool("ffmpeg8");
    encoder = ::stat(ff8.c_str(), &st) == 0 ? ff8 : analysis;
  }
  // 8. Build check, while the first clip's probe runs beside it (its answer waits for its turn;
  // a failed start is asked again then, and reported). The filter list comes with the banner,
  // whose first line is the decoder's version line: one program start answers both.
  std::optional<ProbeAhead> first_probe;
  if (!options.rampsOnly) first_probe.emplace(probe, clips.front());
  std::optional<bool> decoder_modern;
  {
    auto run = run_tool(analysis, {"-filters"});
    if (!run.ok()) {
      print_line(errw, run.error());
      return 1;
    }
    if (!run->success()) {
      print_line(errw, "ffmpeg not runnable at " + analysis + " (set FFMPEG env var)");
      return 1;
    }
    if (!contains_text(run->stdout_bytes, analysis_filter_name())) {
      print_line(errw, "Analysis tool unavailable in this ffmpeg build.");
      return 1;
    }
    // A build that shows no version line there is asked with -version when a decode needs it.
    std::string banner = utf8_lossy(run->stderr_bytes);
    if (banner.find("ffmpeg version") != std::string::npos) decoder_modern = version_text_above_6(banner);
  }
  // 9. Banner.
  std::string banner = "velloran v" + std::string(kEngineVersion) + " — " + std::to_string(clips.size()) +
                       " clip(s) → " + out_dir;
  if (options.dryRun) banner += "  [dry-run]";
  if (!options.ramps.empty()) banner += "  [ramps: " + join_texts(options.ramps, ",") + "]";
  print_line(out, banner);
  print_line(out, "");
  // 10. Run context.
  FrameRate work_rate = options.rampsOnly ? options.conformRate : options.analysisRate.value_or(options.conformRate);
  EngineRunContext ctx = make_engine_context(analysis, probe, encoder, work_rate, options);
  if (decoder_modern) ctx.decoder_is_modern.emplace(analysis, *decoder_modern);
  // 11. Cache folder.
  std::string cache_dir = env_text("VELLORAN_CACHE_DIR").value_or(default_cache_dir());
  if (!options.cachesOff) ctx.cache_dir = cache_dir;
  // 12. Portable paths.
  bool portable = portable_paths_flag();
  // 13. Report and ramp settings.
  std::vector<std::string> report_lines = {report_header_line()};
  RampSettings ramp_settings = make_ramp_settings(options);
  {
    std::string report_path = join_path({data_dir, options.report});
    remove_leftovers_of_dead_runs(ctx.cache_dir, parent_text(report_path));
  }
  // 14. Deferred ramp phase.
  if (options.rampsOnly) {
    run_ramp_phase2(options, ctx, out, ramp_settings, paths.ramps, clips, data_dir, report_lines);
    return 0;
  }
  // 15. Clips.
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
  // 16-17. Report.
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
