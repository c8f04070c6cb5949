#pragma once
// Still frames for review notes: one JPEG per source and millisecond in the job's
// data/note-frames, grabbed once with vl-render and kept.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/command.h"
#include "base/result.h"

namespace vl {

struct RuntimeState;

// The grab's time in whole milliseconds: seconds × 1000 rounded half away from zero, a negative
// or NaN time counting as 0.
int64_t note_frame_millis(double at_seconds);
// "{stem}_{ms}ms.jpg": the stem of the canonical source path (the text "clip" when it is not
// UTF-8).
std::string note_frame_name(const std::string& canonical_source, double at_seconds);
// The sub-folder of data/note-frames for one source: the first 16 hex digits of the SHA-256 of
// its canonical path, so sources that share a name in different folders never share frames.
std::string note_frame_source_folder(const std::string& canonical_source);

// The path of the frame of `source_path` at `at_seconds`, grabbed unless it is already there.
// The vl-render run is stopped (its whole process group) once `allowance` has passed.
Result<std::string> capture_note_frame(App& app, RuntimeState& state, const std::string& output_dir,
                                       const std::string& source_path, double at_seconds,
                                       std::chrono::milliseconds allowance);

Outcome capture_note_frame_command(App& app, const CallArgs& args);

}  // namespace vl
