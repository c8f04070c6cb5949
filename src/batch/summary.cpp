/*
 * Turns the jobs of a batch into a plain summary, and that summary into JSON. One walk over the
 * jobs fills both the rows and the totals, so the two describe the same clips in the same order.
 * Paths are converted with utf8_lossy while the summary is built, but durations and rates are
 * stored as they come and are tested for finiteness only when the JSON is written.
 */
#include "batch/summary.h"

#include <cmath>

#include "batch/engine_args.h"
#include "base/utf8.h"
#include "core/paths.h"

namespace vl {

namespace {

// Keeps the key present with an explicit null, since JSON has no way to write NaN or infinity.
nlohmann::ordered_json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

BatchSummary build_batch_summary(const std::vector<ClipJob>& jobs, uint64_t batch_id, uint64_t estimate,
                                 const std::string& output_dir, uint32_t analysis_width) {
  BatchSummary s;
  s.batch_id = batch_id;
  s.file_count = jobs.size();
  s.estimated_output_bytes = estimate;
  s.output_dir = utf8_lossy(output_dir);
  s.analysis_width = analysis_width;
  for (const auto& job : jobs) {
    // One duration that is not finite spoils the sum, so totalDuration becomes null while the
    // other rows keep their numbers.
    s.total_duration += job.media.duration_seconds;
    s.total_bytes += job.source_size;
    BatchFileRow row;
    row.file = utf8_lossy(job.source);
    // A path without a file name still gets a row, with an empty clip, so file_count matches the
    // number of rows.
    row.clip = utf8_lossy(file_name_of(job.source).value_or(""));
    row.relative_dir = relative_dir_text(job.relative_dir);
    row.duration = job.media.duration_seconds;
    row.fps = job.media.fps;
    row.width = job.media.width;
    row.height = job.media.height;
    row.bytes = job.source_size;
    s.files.push_back(std::move(row));
  }
  return s;
}

nlohmann::ordered_json batch_summary_json(const BatchSummary& s) {
  // Created as an array rather than left null, so a batch without jobs sends [].
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : s.files) {
    files.push_back(nlohmann::ordered_json{{"file", f.file},
                                           {"clip", f.clip},
                                           {"relativeDir", f.relative_dir},
                                           {"duration", finite_or_null(f.duration)},
                                           {"fps", finite_or_null(f.fps)},
                                           {"width", f.width},
                                           {"height", f.height},
                                           {"bytes", f.bytes}});
  }
  return nlohmann::ordered_json{{"batchId", s.batch_id},
                                {"fileCount", s.file_count},
                                {"totalDuration", finite_or_null(s.total_duration)},
                                {"totalBytes", s.total_bytes},
                                {"estimatedOutputBytes", s.estimated_output_bytes},
                                {"outputDir", s.output_dir},
                                {"analysisWidth", s.analysis_width},
                                {"files", std::move(files)}};
}

}  // namespace vl
