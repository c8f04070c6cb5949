#pragma once
// Whole-file SHA-256 of sources, each computed by a portability worker under its deadline.
#include <optional>
#include <string>
#include <vector>

namespace vl {

// One entry per path, in order: the hash as 64 lowercase hex digits, or none when it could not
// be made.
std::vector<std::optional<std::string>> hash_sources_in_pool(const std::vector<std::string>& sources);

}  // namespace vl
