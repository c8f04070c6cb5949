#pragma once
// A job's moments manifest read back as the job's moment results: what opening a job takes as
// the previous results when it rebuilds them from the saved rows.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session_types.h"

namespace vl {

// A clip's colour description as the manifest declares it.
struct DeclaredColorSpace {
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> matrix;
};

// From {primaries?, transfer?, matrix?} (each null or text, no key twice, other keys ignored) or
// [primaries, transfer, matrix]; none for any other form.
std::optional<DeclaredColorSpace> declared_color_space_from_json(const nlohmann::json& value);

// One manifest element as a result, or none when it is not usable even with its Out moved back
// to the clip's end. `source_counts` counts the elements carrying each "source" text.
std::optional<MomentResult> read_manifest_moment(const nlohmann::json& element,
                                                 const std::map<std::string, size_t>& source_counts);

// The manifest's text parsed (discarded when it is not JSON); a "colorSpace" object with a key
// given twice is replaced by a value that decodes as no colour space.
nlohmann::json parse_moments_manifest(std::string_view text);

// The usable moments of a manifest's text, in manifest order; empty for anything that is not a
// "vlmoments" object with a "moments" array. Never fails.
std::vector<MomentResult> moments_manifest_to_rows(std::string_view text);

}  // namespace vl
