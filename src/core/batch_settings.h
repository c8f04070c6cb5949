#pragma once
// The settings of a batch, a re-run or a re-analysis, as the page sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vl {

// The engine count: automatic, or a fixed number (not clamped here).
struct StoredWorkers {
  bool automatic = true;
  uint64_t count = 0;
  bool operator==(const StoredWorkers&) const = default;
};

// A fixed source window in seconds.
struct PickRange {
  double in_s = 0;
  double out_s = 0;
  bool operator==(const PickRange&) const = default;
};

struct BatchSettings {
  std::optional<std::string> output_dir;
  std::string project_name;
  std::optional<std::string> ramps_folder;
  std::string output_mode = "both";
  std::string preset = "property";
  std::vector<std::string> auto_presets;
  bool auto_single_shot = false;
  double wobble_sensitivity = 0.682;
  double direction_sensitivity = 0.5;
  double shortest_moment = 2.0;
  std::string conform_fps = "25";  // the rate as text
  bool media_original = false;
  std::string stabilization = "off";
  std::string codec = "prores";
  std::string moments = "single";
  StoredWorkers workers;
  uint64_t worker_ceiling = 1;
  uint32_t analysis_width = 1920;
  std::vector<std::string> ramps;
  std::string ramp_pace = "fast";
  bool ramp_as_is = false;
  bool ramp_request = false;
  bool force_stabilize = false;
  std::optional<PickRange> pick;
  bool trims_first = true;
  std::string output_layout = "mirror";
  double play_stride = 1.0;
  bool reverse_play = false;
  std::optional<double> bar_seconds;
  std::string xml_layout;
  std::string xml_timelines;
  std::optional<std::string> color_tag;
  bool erase_substrate = false;
  bool operator==(const BatchSettings&) const = default;
};

// "smooth", "moderate", "action", "shaky".
std::vector<std::string> default_auto_presets();
// Every default; the engine ceiling follows the machine's physical cores at each call.
BatchSettings default_batch_settings();
// The canonical preset names the list mentions (ASCII case ignored), in canonical order, each
// once; all four when it mentions none.
std::vector<std::string> normalize_auto_presets(const std::vector<std::string>& list);

// Reads the `settings` argument from its JSON text. Keys are read in order; the first problem
// ends the reading with the reader's reason ("duplicate field `codec`", "invalid type: null,
// expected a string", …). Unknown keys are ignored; keys not given take their defaults.
Result<BatchSettings> deserialize_batch_settings(std::string_view json_text);

// The command channel's refusal of a settings argument.
std::string settings_argument_error(std::string_view command, std::string_view reason);

// The shortest text that reads back as the same number, never in exponent form ("29.97",
// "30" for an integral value).
std::string shortest_number_text(double value);

}  // namespace vl
