/*
 * Picks the folder a batch writes to, derives each clip's folder from it and prepares the job
 * folder's subfolders. choose_output_folder reduces every dropped path to a folder, climbs from
 * the first until it contains the others, and refuses a result that is too general; an explicit
 * folder bypasses all of that. clip_output_folder works on path text alone, while
 * ensure_job_folders changes the disk, creating folders before it clears old reports.
 */
#include "mediatools/output_folders.h"

#include <dirent.h>

#include <cstdlib>
#include <memory>

#include "jobfiles/guards.h"
#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/job_guards.h"
#include "core/paths.h"

namespace vl {

namespace {

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// The folder a dropped path stands for: itself when it is a folder, else its parent ("." for a
// path without one).
std::string dropped_folder(const std::string& path) {
  if (stat_is_folder(path)) return path;
  auto parent = parent_path(path);
  return parent ? *parent : std::string(".");
}

// Comparing components rather than characters keeps "/shoot/day10" from counting as below
// "/shoot/day1".
bool starts_with_path(std::string_view path, std::string_view base) {
  auto a = path_components(path);
  auto b = path_components(base);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

// "/Volumes" has the components "/" and "Volumes" and is root-level; "/Volumes/Card" has three and
// is not.
bool is_root_level(const std::string& folder) {
  auto parts = path_components(folder);
  if (parts.empty()) return true;                       // no parent
  if (parts.size() == 1 && parts[0] == "/") return true;  // the root
  return parts.size() == 2 && parts[0] == "/";            // a folder directly below the root
}

}  // namespace

bool is_worker_report_name(std::string_view name) {
  return name.size() >= 8 && name.substr(0, 8) == "report-w" && name.size() >= 4 &&
         name.substr(name.size() - 4) == ".csv";
}

Result<std::string> choose_output_folder(const std::vector<std::string>& dropped,
                                         const std::optional<std::string>& explicit_folder) {
  if (explicit_folder && !is_blank(*explicit_folder)) {
    auto resolved = resolve_existing_path(*explicit_folder, "Output folder");
    if (!resolved) return resolved;
    if (!stat_is_folder(*resolved)) return err("Output folder is not a folder.");
    return resolved;
  }
  if (dropped.empty()) return err("No input");

  std::vector<std::string> folders;
  folders.reserve(dropped.size());
  for (const auto& path : dropped) folders.push_back(dropped_folder(path));
  std::string common = folders[0];
  for (size_t i = 1; i < folders.size(); ++i) {
    // The common path only ever gets shorter, so folders already checked stay below it.
    // "/shoot/day1/a" and "/shoot/day2" climb twice and meet at "/shoot".
    while (!starts_with_path(folders[i], common)) {
      auto parent = parent_path(common);
      if (!parent) break;
      common = *parent;
    }
  }
  // An empty path has no components and so is a prefix of every folder, which ends the climb with
  // nothing usable; the first folder stands in.
  if (common.empty()) common = folders[0];

  bool root_level = is_root_level(common);
  const char* home = std::getenv("HOME");
  bool is_home = home != nullptr && *home != '\0' && same_path(common, home);
  bool shallow = true;
  if (dropped.size() > 1) {
    // The root counts as a component: "/shoot/x" has 3, so the limit is 7, and "/shoot/x/a/b/c/d"
    // just passes while one level more is refused.
    size_t limit = path_components(common).size() + 4;
    for (const auto& folder : folders) {
      if (path_components(folder).size() > limit) {
        shallow = false;
        break;
      }
    }
  }
  if (root_level || is_home || !shallow) return err(kNoShootFolder);
  return child_path(common, kDefaultOutputFolderName);
}

std::pair<std::string, std::string> clip_output_folder(const std::string& root, const BatchSettings& settings,
                                                       const ClipJob& job) {
  // This test comes before the layout, so a job with a panel ramp id uses the chosen folder even
  // when the layout is "inplace".
  if (job.panel_ramp_id && settings.output_dir && !is_blank(*settings.output_dir)) {
    return {*settings.output_dir, job.relative_dir};
  }
  if (settings.output_layout == "inplace") {
    // The first component as written; a leading "." counts as one.
    std::string_view rel = job.relative_dir;
    std::optional<std::string> first;
    if (rel == "." || rel.substr(0, 2) == "./") {
      first = ".";
    } else if (auto parts = path_components(rel); !parts.empty()) {
      first = std::string(parts[0]);
    }
    if (first) {
      if (*first == "/") return {child_path("/", kDefaultOutputFolderName), job.relative_dir};
      // With root "/shoot/Velloran Output" and relative folder "Card A/Clips", the output goes to
      // "/shoot/Card A/Velloran Output", and the relative folder is passed on whole.
      std::string base = parent_path(root).value_or(root);
      return {child_path(child_path(base, *first), kDefaultOutputFolderName), job.relative_dir};
    }
  }
  return {root, job.relative_dir};
}

Status ensure_job_folders(const std::string& job_folder) {
  std::string data = child_path(job_folder, "data");
  if (Status made = create_job_directory(job_folder, data); !made) return made;
  if (Status made = create_job_directory(job_folder, child_path(job_folder, "Ramps")); !made) return made;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(data.c_str()), ::closedir);
  // Both folders exist by now, so failing to list one only leaves old reports in place.
  if (!dir) return {};
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = utf8_lossy(entry->d_name);
    if (is_worker_report_name(name)) stale.push_back(child_path(data, entry->d_name));
  }
  // The result is ignored so that one report that cannot be deleted does not keep the job from
  // starting.
  for (const auto& path : stale) (void)guard_job_file_deletion(job_folder, path);
  return {};
}

}  // namespace vl
