#pragma once
// Where the native file choosers open, and which folder they remember.
#include <string>

namespace vl::platform {

// The folder a chooser opens on: the caller's default path when it is an existing folder, or the
// existing folder that holds it; else the last folder used when it still exists; else the home
// folder. Relative default paths (a save dialog's file name) name no folder.
std::string chooser_start_folder(const std::string& default_path, const std::string& last_used, const std::string& home);

// The folder to remember after a choice: a chosen folder itself, or the folder holding a chosen
// file; "" for an empty choice.
std::string chooser_used_folder(const std::string& chosen, bool folder_chooser);

}  // namespace vl::platform
