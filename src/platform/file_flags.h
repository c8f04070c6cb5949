#pragma once
// File flags of a path (following links). Linux has no cloud-placeholder flags: the answer is
// 0 unless a test installs its own source.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vl {

inline constexpr uint32_t kPlaceholderFlags = 0x40000000u | 0x00001000u;

// None when the path's status cannot be read.
std::optional<uint32_t> file_flags(const std::string& path);
// Replaces the flag source (empty function: back to the system's).
void set_file_flags_source(std::function<std::optional<uint32_t>(const std::string&)> source);

}  // namespace vl
