#pragma once
// Stream facts and timecode tags of a source, kept in a process-wide cache.
#include <string>

namespace vl {

// Fills the cache for the source; callers that only warm the cache ignore the outcome. Until the
// timeline code reads these facts nothing is probed here.
void probe_media_facts(const std::string& source);

}  // namespace vl
