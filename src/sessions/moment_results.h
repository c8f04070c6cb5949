#pragma once
// The loaded job's moment results rebuilt from session rows, and the session order of rows.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/session_types.h"

namespace vl {

using RowKey = std::pair<std::string, std::string>;  // (trimmed file, moment label)

// Moment labels in moment order: shorter first, then byte by byte; an empty label reads "A".
bool moment_label_less(std::string_view a, std::string_view b);

// The elements of the session's "rows" in session order: by sequence value (the number "seq",
// else the position) in the total order of doubles, then moment label, then position.
std::vector<const nlohmann::json*> rows_in_session_order(const nlohmann::json& session);

// (trimmed file, moment) of the rows in session order that are objects with a non-blank text
// "file".
std::vector<RowKey> ordered_row_keys(const nlohmann::json& session);

// The results ordered clip by clip in the order of each clip's first row key, moments within a
// clip in row-key order; results without a key after those with one.
std::vector<MomentResult> index_rows_by_clip_moment(const std::vector<MomentResult>& results,
                                                    const std::vector<RowKey>& keys);

// {preset, allowed, steppedUp?} or [preset, steppedUp, allowed].
Result<AutoChoice> auto_choice_from_json(const nlohmann::json& value);

// One result per admissible row, fields falling back on the previous result of the same file
// and moment and then on defaults; an Out that overruns the clip's end by at most a frame is
// moved to the end and noted once in data/exports.log. Never fails.
std::vector<MomentResult> rebuild_results(const std::string& job_folder, const nlohmann::json& session,
                                          const std::vector<MomentResult>& previous);

}  // namespace vl
