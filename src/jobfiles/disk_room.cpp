#include "jobfiles/disk_room.h"

#include <fmt/core.h>

#include "base/utf8.h"
#include "media/ffmpeg.h"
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

std::optional<std::string> job_write_room_refusal(const std::string& job_folder,
                                                  const std::vector<std::string>& targets, uint64_t content_bytes) {
  if (targets.empty()) return std::nullopt;
  // Each file is staged and its old content backed up; then one journal.
  const uint64_t overhead = kBlock * (2 * targets.size() + 1);
  const uint64_t needed = content_bytes > (UINT64_MAX - overhead) / 2 ? UINT64_MAX : content_bytes * 2 + overhead;
  if (!disk_short_of(job_folder, needed)) return std::nullopt;
  std::string name = targets.front();
  if (auto below = path_below(name, job_folder); below && !below->empty()) name = *below;
  return fmt::format("{} to save {}; nothing was overwritten.", disk_full_opening(job_folder), utf8_lossy(name));
}

}  // namespace vl
