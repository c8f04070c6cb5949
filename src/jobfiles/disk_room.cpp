/*
 * Estimates the room a rewrite needs and words the refusal when the volume lacks it. One function
 * asks before the write and the other after a failure; both share room_needed and the same
 * sentence.
 */
#include "jobfiles/disk_room.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/utf8.h"
#include "platform/free_space.h"
#include "core/paths.h"

namespace vl {

namespace {

// A block: what the smallest file (a journal) takes, and what each file may round up by.
constexpr uint64_t kBlock = 4096;

}  // namespace

std::string disk_full_opening(const std::string& folder) {
  return fmt::format("The disk is full: there is no room left in {}", utf8_lossy(folder));
}

bool disk_short_of(const std::string& folder, uint64_t needed) {
  auto free_bytes = platform::volume_free_bytes(folder);
  return free_bytes.ok() && *free_bytes < needed;
}

// Compares with the system's own message text, so the error must quote strerror unchanged.
bool names_full_disk(std::string_view error) { return error.find(std::strerror(ENOSPC)) != std::string_view::npos; }

namespace {

// Each file is staged and its old content backed up; then one journal.
uint64_t room_needed(size_t files, uint64_t content_bytes) {
  // Three files with 10000 bytes in all need 4096 * 7 + 2 * 10000 = 48672 bytes.
  const uint64_t overhead = kBlock * (2 * files + 1);
  // A sum that would overflow becomes the largest value, which reads as too little room.
  return content_bytes > (UINT64_MAX - overhead) / 2 ? UINT64_MAX : content_bytes * 2 + overhead;
}

std::string full_disk_refusal(const std::string& job_folder, const std::vector<std::string>& targets) {
  // Callers have already turned away an empty list, which front() requires.
  std::string name = targets.front();
  if (auto below = path_below(name, job_folder); below && !below->empty()) name = *below;
  return fmt::format("{} to save {}; nothing was overwritten.", disk_full_opening(job_folder), utf8_lossy(name));
}

}  // namespace

std::optional<std::string> job_write_room_refusal(const std::string& job_folder,
                                                  const std::vector<std::string>& targets, uint64_t content_bytes) {
  if (targets.empty() || !disk_short_of(job_folder, room_needed(targets.size(), content_bytes))) return std::nullopt;
  return full_disk_refusal(job_folder, targets);
}

std::optional<std::string> job_write_failure_refusal(const std::string& job_folder,
                                                     const std::vector<std::string>& targets, uint64_t content_bytes,
                                                     const std::string& error) {
  if (targets.empty()) return std::nullopt;
  // The error text is tested first, because space may have been freed since the write failed.
  if (!names_full_disk(error) && !disk_short_of(job_folder, room_needed(targets.size(), content_bytes))) {
    return std::nullopt;
  }
  return full_disk_refusal(job_folder, targets);
}

}  // namespace vl
