#pragma once
// A full disk told as such: the free space of the volume that holds a folder, read where a write
// is about to happen or has just failed, and the one sentence that names the folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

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
// After that rewrite failed with `error`: the same refusal when a full disk caused it (the error
// is the system's full-disk one, or the volume is now short of the room), else none.
std::optional<std::string> job_write_failure_refusal(const std::string& job_folder,
                                                     const std::vector<std::string>& targets, uint64_t content_bytes,
                                                     const std::string& error);

// Whether an error text holds the system's full-disk error (ENOSPC).
bool names_full_disk(std::string_view error);

}  // namespace vl
