#pragma once
// File names made from user text.
#include <string>

namespace vl {

// One path component from user text (a project, clip or export name); never empty: control
// characters and the nine reserved characters dropped, white-space runs joined by one blank,
// leading dots removed, trimmed, cut to 80 characters, "Velloran" when nothing is left.
std::string sanitize_file_name(const std::string& text);

}  // namespace vl
