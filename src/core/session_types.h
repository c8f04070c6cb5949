#pragma once
// Parts of the runtime state that projects and sessions own.
#include <cstdint>
#include <optional>
#include <string>

#include "core/media_classification.h"

namespace vl {

// The Auto preset an engine chose for a moment, with the presets it was allowed to choose
// from (joined with ",") and whether it stepped up from a gentler one.
struct AutoChoice {
  std::string preset;
  std::string allowed;
  bool stepped_up = false;
  bool operator==(const AutoChoice&) const = default;
};

// One analysed moment of the loaded job (one session row), keyed by file and moment label.
struct MomentResult {
  std::string file;
  std::string clip;
  std::string moment;
  double src_fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t analysis_width = 1920;
  double src_duration = 0;
  double in = 0;
  double out = 0;
  double score = 0;
  bool confident = false;
  std::string flag = "low";
  std::optional<std::string> dest;
  std::optional<bool> primary;
  std::optional<double> moment_min;
  bool aqua = false;  // an extra pick of the Auto preset (the session row's "extra")
  std::optional<AutoChoice> auto_choice;
  std::string relative_dir;  // components joined with "/"
  std::optional<std::string> creation_time;
  std::optional<ColourTags> colour;
  bool drone = false;
  bool substrate = false;
  bool operator==(const MomentResult&) const = default;
};

struct ClipRecord {};

}  // namespace vl
