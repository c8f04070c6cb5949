#pragma once
// The engine's per-run report: a header and 15 comma-separated fields per row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/rampjobs.h"
#include "base/result.h"

namespace vl {

const std::vector<std::string>& report_header();
std::string report_header_line();

// A cell with every line feed and every "," replaced by a blank, so a row keeps its 15 fields.
std::string clean_report_cell(std::string_view text);

// The row of a clip that failed: name, seven empty fields, "ERROR: {}", five empty, width.
std::string failed_clip_row(const std::string& clip_name, const std::string& error,
                            double analysis_width);

struct MomentRow {
  std::string clip;  // display name
  std::string label;
  double srcFps = 0;
  double srcDuration = 0;
  double in = 0;
  double out = 0;
  double outDur = 0;
  double score = 0;
  std::string grade;  // "ok", "review" or "low"
  bool floorRelaxed = false;
  std::optional<std::string> qc;
  double analysisWidth = 1280;
};
std::string moment_report_row(const MomentRow& row);
// "yes" for "ok", "REVIEW" for "review", "LOW" otherwise.
std::string confidence_text(std::string_view grade);

// Ramp variant rows, from the job.
std::string ramp_report_row(const RampJob& job, const std::string& ramp_kind, double output_seconds,
                            double speed_ratio);
std::string ramp_too_short_row(const RampJob& job, const std::string& ramp_kind);

// The report text: lines joined by line feeds plus a final line feed.
std::string report_text(const std::vector<std::string>& lines);
// The report text after the ramp phase: the old text (none when it could not be read: the header
// instead) with its trailing line feeds cut to one, then the ramp rows and a line feed.
std::string report_text_with_ramp_rows(const std::optional<std::string>& old_text,
                                       const std::vector<std::string>& ramp_rows);
// Writes the text as the file's whole content: a private temporary file beside it, renamed over.
// An error is the system's reason alone; callers name the file.
Status write_report_file(const std::string& path, const std::string& text);

}  // namespace vl
