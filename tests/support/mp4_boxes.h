#pragma once
// ISO base media boxes for fixtures: embedded XMP packets in otherwise real clips.
#include <string>

namespace vltest {

// One box: 32-bit big-endian size, four-character type, payload.
std::string mp4_box(const std::string& type, const std::string& payload);

// Copies `clip` to `to` and appends a top-level "uuid" box (the XMP UUID, then the packet).
void copy_with_xmp_uuid_box(const std::string& clip, const std::string& to, const std::string& packet);

}  // namespace vltest
