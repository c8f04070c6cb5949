#pragma once
// The engine child's command line, built from a clip job and its settings: presets, rates,
// the fixed and the optional arguments, and the settings text of the start line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clip_job.h"
#include "core/batch_settings.h"

namespace vl {

struct RuntimeState;

// The score numbers of a preset row, and whether its shot-filter switches apply.
struct PresetRow {
  double floor = 1.0;
  double barmax = 2.5;
  double maxscore = 4.0;
  double dirweight = 1.0;
  bool filters = false;
};

// Everything the command line depends on besides the job and its settings, so that building it
// is a pure function.
struct EngineArgsInputs {
  std::string run_root;
  uint64_t report_number = 1;
  bool legacy_custom_gate = false;                // VL_CUSTOM_LEGACY_GATE is present
  std::optional<std::string> stored_auto_choice;  // the clip's earlier Auto preset under this list
  std::optional<std::string> full_fingerprint;    // portable paths on: the clip's SHA-256
};

// The list of the fixed sixteen arguments and the optional ones (without "--engine-child" and
// the width pair).
std::vector<std::string> build_engine_args(const BatchSettings& settings, const ClipJob& job,
                                           const EngineArgsInputs& inputs);

// The child's whole argument list: "--engine-child", the built list, then the analysis width,
// always passed ("--analysis-width" and "1280" or "1920"): the engine's own default is 1280, so a
// missing width would analyse every clip at Turbo size.
std::vector<std::string> engine_child_argv(const std::vector<std::string>& args, uint32_t analysis_width);

// The analysis filter's thread count for an engine started while `engines` engines are the
// target on `cpus` logical processors: as many threads as there are processors per engine. The
// filter's library takes four fifths of OpenMP's thread count (at least one), so the text is
// "OMP_NUM_THREADS={m}" with m chosen to give it exactly that many. Measured at 4 and 8 engines at
// once, that beat every engine taking the library's own four fifths of all processors; with no
// fewer processors per engine than that share (one engine) nothing is set (nullopt).
std::optional<std::string> analysis_threads_env(unsigned cpus, uint64_t engines);

// "report-w{n}.csv"
std::string engine_report_name(uint64_t number);
// The next number of the process-wide report counter (from 1; never reset).
uint64_t next_engine_report_number();

// The Auto list of the settings joined with "," (as stored with an Auto choice).
std::string auto_allowed_text(const BatchSettings& settings);

// "setting={label} · {moments}" with its notes, read back from a built list.
std::string engine_settings_text(const std::vector<std::string>& args);

// The relative folder as the engine and the page see it: components joined with "/".
std::string relative_dir_text(const std::string& relative_dir);

// Builds the list for a job as a run does: takes a report number, reads the legacy gate, looks
// up the stored Auto choice and, with portable paths on, hashes the clip.
std::vector<std::string> engine_args_for_run(RuntimeState& state, const BatchSettings& settings, const ClipJob& job,
                                             const std::string& run_root, std::string* report_name);

}  // namespace vl
