#pragma once
// The engine's program body: options, clip list, folders, tools, clip loop and report.
#include <string>
#include <vector>

#include "base/writer.h"

namespace vl {

inline constexpr const char* kEngineVersion = "3.135-standalone";

// Runs the engine on the arguments that followed "--engine-child"; 0 success, 1 fatal start-up error.
int engine_entry(const std::vector<std::string>& args);
int engine_main(const std::vector<std::string>& args, Writer& out, Writer& errw);

// Folder entry names in ECMAScript default sort order (UTF-16 code units), stable.
void sort_names_js_order(std::vector<std::string>& names);
// True when the name's extension (after a last dot that is not its first character), lowered,
// is one of the engine's video extensions.
bool has_video_extension(const std::string& name);

}  // namespace vl
