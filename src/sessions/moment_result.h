#pragma once
// Moment results as JSON rows with the session's camelCase keys.
#include <nlohmann/json.hpp>

#include "core/session_types.h"

namespace vl {

// The row: every field under its key; absent optional fields are left out.
nlohmann::ordered_json moment_result_json(const MomentResult& result);
// A row read back: keys that are missing or of another type keep the field's default.
MomentResult moment_result_from_json(const nlohmann::json& row);

}  // namespace vl
