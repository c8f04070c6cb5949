#pragma once
// Whether a moment can become a timeline moment, and the names a left-out moment is given.
#include <optional>
#include <string>

#include "core/session_types.h"

namespace vl {

// An absolute path: "/…", "\\…", or a drive letter with ":" and a separator.
bool is_absolute_source_path(const std::string& file);

// The file is absolute, the clip not blank, srcFps finite and above 0, srcDuration and inS 0 or
// finite and positive, inS < outS, outS finite and not beyond srcDuration, the score finite and
// the flag "ok", "low", "xml" or "review".
bool moment_exportable(const MomentResult& moment);

// The moment when exportable; else, when its Out overruns the clip's end by at most one frame
// (the larger of 1/srcFps and one frame at 23.976) plus 1 µs, a copy ending at the clip's end
// when that copy is exportable; else none.
std::optional<MomentResult> clamp_moment_out(const MomentResult& moment);

// "{clip} ({moment})": the clip name trimmed (else the file's last component, else the whole
// path) and the label ("A" when empty).
std::string left_out_label(const MomentResult& moment);

}  // namespace vl
