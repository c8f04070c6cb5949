#pragma once
// Trim render: a stream copy or a conform render of one moment, verified, then renamed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.h"
#include "base/result.h"

namespace vl {

struct EngineRunContext;

struct TrimResult {
  // Length of the conformed file (3 decimals); absent after a stream copy.
  std::optional<double> expected_duration;
  // Source rate divided by conform rate; 1 after a stream copy.
  double speed_ratio = 1;
  // True after a frame-exact conform render.
  bool conformed = false;
};

// Writes the trim of [in, out) source seconds to `output` through a hidden part file beside
// it, checks the part's length with the probe and renames it over `output`. The context's rate
// is the conform rate. A failure leaves `output` as it was and removes the part file.
Result<TrimResult> render_trim(EngineRunContext& ctx, const EncodeSource& source,
                               const std::string& source_path, const std::string& output,
                               const MediaProbe& probe, double in, double out);

// The hidden work file of this process beside an output: "dir/.name.<pid>.<tag>.mov" (or
// "dir/.name.<pid>.ext" when the name does not end in ".mov"); the tag "part" for a render, and
// "qcfix.part" for a quality-fix re-cut.
std::string trim_part_path(const std::string& output, std::string_view tag = "part");

// The conform render's bitrate text, e.g. "75M".
std::string conform_bitrate(const MediaProbe& probe, double conform_fps);

// Removes what is at `path` and creates a new, empty regular file there exclusively (never
// through a symbolic link), so the tool writes into a file this run made.
Status claim_part_file(const std::string& path);

// Renames `from` over `to`; the system's message on failure.
Status rename_over(const std::string& from, const std::string& to);

}  // namespace vl
