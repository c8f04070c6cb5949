#pragma once
// What the engine and the application both read and rewrite of the FFmpeg programs' command
// lines: the major version a "-version" text gives, and the software form of a VideoToolbox
// encode.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// Reads the major version after "ffmpeg version" in a "-version" text; true when above 6.
bool version_text_above_6(std::string_view version_text);

// The software equivalent of a VideoToolbox argument list, or nothing.
std::optional<std::vector<std::string>> select_encoder(const std::vector<std::string>& args);

}  // namespace vl
