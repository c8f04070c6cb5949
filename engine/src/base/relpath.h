#pragma once
// Path and clock texts that appear in reports, events, file names and cache keys.
// Pure text functions: they never touch the file system.
#include <string>
#include <string_view>

namespace vl {

// An absolute, normalised path: path taken as it is when absolute, else below base.
std::string resolve_path(std::string_view path, std::string_view base);
// The path of `to` relative to the folder `from`, both resolved against base.
std::string relative_report_path(std::string_view from, std::string_view to, std::string_view base);
// The file name without its last extension (".hidden" stays whole).
std::string file_stem_text(std::string_view path);
// Minutes and seconds with two decimals: 75.5 gives "01:15.50".
std::string format_clock(double seconds);

}  // namespace vl
