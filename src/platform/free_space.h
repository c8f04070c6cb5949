#pragma once
// Free space of the volume that holds a path, as the user may use it (available blocks times
// fragment size), and whether the volume can be written at all. The free-space source can be
// replaced, so tests can report a nearly full volume.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace vl::platform {

// The system's message when the volume cannot be queried.
using FreeSpaceSource = std::function<Result<uint64_t>(const std::string& path)>;

Result<uint64_t> volume_free_bytes(const std::string& path);

// Replaces the source for the whole process; an empty function restores the system's.
void set_free_space_source(FreeSpaceSource source);

// Whether the volume that holds the path is mounted read-only (an archive share, a locked card);
// false when it cannot be queried.
bool volume_read_only(const std::string& path);

}  // namespace vl::platform
