#pragma once
// Camera RAW originals: which files are RAW, and under which format label.
#include <optional>
#include <string>

namespace vl {

// "RED REDCODE RAW (.R3D)", "Blackmagic RAW (.BRAW)", "Canon Cinema RAW Light (.CRM)",
// "ARRIRAW (.ARI)", "ARRIRAW (.MXF)" or "Sony X-OCN (.MXF)", decided from the file's leading
// bytes and its extension; none for any other file. Never fails.
std::optional<std::string> raw_format_label(const std::string& path);

}  // namespace vl
