#pragma once
// A full disk told as such: the free space of the volume that holds a folder, read where a write
// is about to happen or has just failed, and the one sentence that names the folder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl {

// Below this many free bytes a volume counts as full for work whose size is not known in
// advance (renders): no trim fits in it.
inline constexpr uint64_t kDiskFullFloor = 64ull << 20;

// "The disk is full: there is no room left in {folder}" — the opening callers finish.
std::string disk_full_opening(const std::string& folder);

// Whether the volume holding `folder` has fewer than `needed` free bytes. A volume whose free
// space cannot be read is not called full.
bool disk_short_of(const std::string& folder, uint64_t needed);

// For a rewrite of the targets whose new contents take `content_bytes` in all: each needs room
// for its staged copy and its backup, the transaction for its journal. The refusal naming the
// folder and the first target, or none.
std::optional<std::string> job_write_room_refusal(const std::string& job_folder,
                                                  const std::vector<std::string>& targets, uint64_t content_bytes);

}  // namespace vl
