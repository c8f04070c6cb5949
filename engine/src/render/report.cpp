/*
 * Builds the comma-separated rows of the run's report and puts the finished text on disk. The row
 * functions turn a failure, a delivered moment or a ramp job into fields in the header's column
 * order, with clip names and error texts passed through clean_report_cell first. Callers gather
 * those rows, have one of the two text functions join them, and hand the result to
 * write_report_file, which replaces the file by a rename.
 */
#include "render/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fmt/format.h"
#include "base/jsnum.h"
#include "base/privtmp.h"
#include "base/files.h"
#include "base/result.h"
#include "base/text.h"

namespace vl {

namespace {

std::string join_row(const std::vector<std::string>& fields) { return join_texts(fields, ","); }

std::string fixed(double x, unsigned n) { return format_js_fixed(x, n); }

// The mask can only be read by setting it, so it is set to 0 and put back at once. The static
// keeps this to one time per process, since the mask is process-wide and briefly 0 for other
// threads too.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

const std::vector<std::string>& report_header() {
  static const std::vector<std::string> header = {
      "clip",     "src_fps",      "src_dur_s",   "in_s",       "out_s",
      "keep_src_s", "out_dur_s",  "score",       "confident",  "floor_relaxed",
      "ramp_type", "target_secs", "effective_speed_ratio", "qc", "analysis_width"};
  return header;
}

std::string report_header_line() { return join_row(report_header()); }

std::string clean_report_cell(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c == '\n' || c == ',') c = ' ';
  return out;
}

std::string failed_clip_row(const std::string& clip_name, const std::string& error,
                            double analysis_width) {
  // Slots 0, 8 and 14 are the header's clip, confident and analysis_width columns, so a change to
  // the header's order must be repeated here.
  std::vector<std::string> f(15);
  f[0] = clean_report_cell(clip_name);
  f[8] = "ERROR: " + clean_report_cell(error);
  f[14] = format_js_number(analysis_width);
  return join_row(f);
}

std::string confidence_text(std::string_view grade) {
  if (grade == "ok") return "yes";
  if (grade == "review") return "REVIEW";
  return "LOW";
}

std::string moment_report_row(const MomentRow& r) {
  // The label joins before the cell is cleaned, so a comma in it is replaced as well; clip "x"
  // with label "B" gives "x (B)".
  std::string clip = r.label.empty() ? r.clip : r.clip + " (" + r.label + ")";
  return join_row({clean_report_cell(clip), fixed(r.srcFps, 2), fixed(r.srcDuration, 2), fixed(r.in, 2),
                   fixed(r.out, 2), fixed(r.out - r.in, 2), fixed(r.outDur, 2), fixed(r.score, 3),
                   confidence_text(r.grade), r.floorRelaxed ? "true" : "false", "plain", "", "",
                   r.qc ? *r.qc : "", format_js_number(r.analysisWidth)});
}

// The output length fills both out_dur_s and target_secs, and the qc column stays empty.
std::string ramp_report_row(const RampJob& job, const std::string& ramp_kind, double output_seconds,
                            double speed_ratio) {
  return join_row({clean_report_cell(job.clip), fixed(job.srcFps, 2), fixed(job.srcDuration, 2),
                   fixed(job.inS, 2), fixed(job.outS, 2), fixed(job.outS - job.inS, 2),
                   fixed(output_seconds, 2), fixed(job.score, 3), job.conf,
                   job.floorRelaxed ? "true" : "false", ramp_kind, fixed(output_seconds, 2),
                   fixed(speed_ratio, 2), "", format_js_number(job.analysisWidth)});
}

// With no ramp rendered, both output length columns stay empty and the reason takes the
// effective_speed_ratio column.
std::string ramp_too_short_row(const RampJob& job, const std::string& ramp_kind) {
  return join_row({clean_report_cell(job.clip), fixed(job.srcFps, 2), fixed(job.srcDuration, 2),
                   fixed(job.inS, 2), fixed(job.outS, 2), fixed(job.outS - job.inS, 2), "",
                   fixed(job.score, 3), job.conf, job.floorRelaxed ? "true" : "false", ramp_kind, "",
                   "too_short_for_ramp", "", format_js_number(job.analysisWidth)});
}

std::string report_text(const std::vector<std::string>& lines) { return join_texts(lines, "\n") + "\n"; }

std::string report_text_with_ramp_rows(const std::optional<std::string>& old_text,
                                       const std::vector<std::string>& ramp_rows) {
  std::string text;
  if (old_text) {
    // Old text "h\na\n\n" with the ramp row "b" becomes "h\na\nb\n".
    text = *old_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
  } else {
    text = report_header_line();
  }
  text += '\n';
  if (!ramp_rows.empty()) text += join_texts(ramp_rows, "\n") + "\n";
  return text;
}

Status write_report_file(const std::string& path, const std::string& text) {
  // The temporary file must lie in the target's folder, because rename cannot cross file systems.
  // "r.csv" gives "." and "/r.csv" gives "", which becomes "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  // The process id in the name lets a later run remove it should this one be killed.
  std::string tmp = join_path({dir, "." + base_name(path) + "." + std::to_string(::getpid()) + "." +
                                        random_hex(12) + ".tmp"});
  auto fd = create_exclusive(tmp);
  if (!fd.ok()) return err(fd.error());
  // The rename carries the temporary file's mode over to the report, so it gets the mode of an
  // ordinary new file, such as 0644 under a mask of 022.
  bool ok = write_all_fd(*fd, text) && ::fchmod(*fd, 0666 & ~process_umask()) == 0;
  // Saved before close, which may overwrite errno; a close failure counts only when nothing failed
  // earlier.
  int e = errno;
  if (::close(*fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // Reached only after writing, mode and close succeeded, so a failure up to here leaves the old
  // report in place.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return err(std::strerror(e));
  }
  return {};
}

}  // namespace vl
