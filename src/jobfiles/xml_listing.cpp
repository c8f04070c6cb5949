/*
 * Finds the selects timelines of a job in two passes: first it gathers the folders to look in,
 * then it filters the entries of each by name and type and sorts what is left. Subfolders join the
 * list only after is_real_job_subfolder accepts them; the job folder itself is taken as given.
 */
#include "jobfiles/xml_listing.h"

#include <string_view>

#include "base/utf8.h"
#include "jobfiles/guards.h"
#include "jobfiles/search.h"
#include "core/paths.h"

namespace vl {

namespace {

bool is_selects_name(const std::string& name) {
  if (!is_valid_utf8(name)) return false;
  const std::string lower = ascii_lower(name);
  auto ends = [&lower](std::string_view suffix) {
    // The size test keeps the subtraction from wrapping when the name is shorter than the suffix.
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // "Day1_Selects.FCPXML" passes; "day1_selects.xml.bak" fails on its ending.
  return lower.find("_selects") != std::string::npos && (ends(".xml") || ends(".fcpxml"));
}

}  // namespace

std::vector<std::string> list_job_xml_files(const std::string& job_folder) {
  std::vector<std::string> folders{job_folder};
  {
    LimitedDirReader tiers(child_path(job_folder, "XML"), UINT64_MAX);
    while (auto tier = next_limited_entry(tiers)) {
      if (!is_real_job_subfolder(job_folder, tier->path)) continue;
      for (const char* editor : {"Premiere Pro", "DaVinci Resolve", "Final Cut Pro"}) {
        std::string folder = child_path(tier->path, editor);
        if (is_real_job_subfolder(job_folder, folder)) folders.push_back(folder);
      }
      folders.push_back(tier->path);
    }
  }
  std::vector<std::string> files;
  for (const auto& folder : folders) {
    LimitedDirReader reader(folder, UINT64_MAX);
    while (auto entry = next_limited_entry(reader)) {
      if (is_selects_name(entry->name) && stat_is_regular(entry->path)) files.push_back(entry->path);
    }
  }
  sort_paths(files);
  return files;
}

}  // namespace vl
