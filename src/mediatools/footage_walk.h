#pragma once
// The walk of a dropped shoot folder for footage.
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

struct FootageFile {
  std::string path;          // the dropped folder joined with the entry names, as listed
  std::string relative_dir;  // the prefix joined with the file's folder below the dropped folder
};

// Appends every supported video file (a regular file, links followed) below `current` to
// `list`, in listing order. Hidden entries, "Velloran Output" folders (any ASCII case) and job
// folders are skipped; links to folders are followed, each folder walked once. Only an
// unreadable dropped folder is an error: "Cannot read {}: {}".
Status collect_footage_files(const std::string& dropped, const std::string& current, const std::string& prefix,
                             std::vector<FootageFile>& list);

}  // namespace vl
