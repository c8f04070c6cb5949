/*
 * Writes the engine count record, data/engines.log, in two ways. append_engines_log adds a single
 * line to the current output folder's log, while batch_engine_log_line writes the content whole
 * from the stored history and closes it with a summary. Both build their lines with log_line, so
 * the format stays the same.
 */
#include "batch/engines_log.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include <fmt/format.h>

#include "core/runtime_state.h"
#include "jobfiles/append.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "core/paths.h"

namespace vl {

namespace {

std::string log_line(const std::string& time, const std::string& line) { return fmt::format("{} · {}", time, line); }

}  // namespace

void append_engines_log(RuntimeState& state, const std::string& time, const std::string& line) {
  std::optional<std::string> output = state.output_folder.snapshot();
  if (!output) return;
  const std::string& folder = *output;
  Status appended = append_job_line(folder, child_path(folder, "data/engines.log"), log_line(time, line) + "\n");
  if (!appended) std::fprintf(stderr, "Velloran: cannot append engines.log: %s\n", appended.error().c_str());
}

std::string batch_engine_log_line(const std::string& job_folder, RuntimeState& state) {
  // A shared cloud job with portable paths on gets no file and no stderr line, and the caller
  // receives an empty string.
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return {};
  std::vector<EngineChange> history = state.engine_history.snapshot();
  std::vector<uint64_t> targets = state.completion_targets.snapshot();

  uint64_t low = 1, high = 1;
  double mean = 0;
  if (!targets.empty()) {
    low = *std::min_element(targets.begin(), targets.end());
    high = *std::max_element(targets.begin(), targets.end());
    double sum = 0;
    for (uint64_t t : targets) sum += static_cast<double>(t);
    // Each recorded target weighs the same, however long it held: 2, 4, 4 gives mean 3.3.
    mean = sum / static_cast<double>(targets.size());
  }
  std::string summary = fmt::format("engines: min {} · max {} · mean {:.1f}", low, high, mean);

  std::string content;
  for (const auto& change : history) content += log_line(change.time, change.line) + "\n";
  content += summary + "\n";
  std::fprintf(stderr, "Velloran: %s\n", summary.c_str());

  std::string data = child_path(job_folder, "data");
  // The summary is returned even when the folder or the file cannot be written.
  if (create_job_directory(job_folder, data)) (void)write_job_file(job_folder, child_path(data, "engines.log"), content);
  return summary;
}

}  // namespace vl
