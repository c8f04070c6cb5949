/*
 * Chooses one .vlmoments file among those at the top of a job folder. The folder is listed and
 * sorted, then the caller's preferred path, the path recorded in a session file and finally a sole
 * candidate are tried in that order. Preferred and recorded paths serve to select among the listed
 * files, so a located path names a file found in the folder. Several files with no match are an
 * error, while no files at all is a successful result without a path.
 */
#include "jobfiles/manifest_locate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "jobfiles/job_file_read.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "jobfiles/export_names.h"
#include "jobfiles/job_folder.h"

namespace vl {

namespace {

// The manifest path a session file records, when it records a non-blank one.
std::optional<std::string> recorded_manifest(const std::string& job_folder) {
  // The current session file goes before the legacy one. A file that cannot be read, is not a JSON
  // object or holds no usable text is passed over, so the legacy file can still answer.
  for (const std::string& session : {child_path(job_folder, kSessionFile), child_path(job_folder, kLegacySessionFile)}) {
    auto bytes = read_job_file_limited(session, kJobFileReadCap);
    if (!bytes.ok()) continue;
    auto value = parse_json_or_discarded(*bytes);
    if (value.is_discarded() || !value.is_object()) continue;
    auto it = value.find("manifestPath");
    if (it == value.end() || !it->is_string()) continue;
    std::string text = it->get<std::string>();
    if (trim_unicode_space(text).empty()) continue;
    // The blank check above guarantees a first character. A relative path is taken from the job
    // folder.
    return text.front() == '/' ? text : child_path(job_folder, text);
  }
  return std::nullopt;
}

// An equal file name is enough, so a record survives a moved folder: "/old/job/a.vlmoments" still
// selects "/new/job/a.vlmoments".
bool matches(const std::string& candidate, const std::string& path) {
  if (same_path(candidate, path)) return true;
  auto a = file_name_of(candidate);
  auto b = file_name_of(path);
  return a && b && *a == *b;
}

}  // namespace

Result<ManifestLocation> locate_job_manifest(const std::string& job_folder,
                                             const std::optional<std::string>& preferred) {
  DIR* dir = ::opendir(job_folder.c_str());
  if (dir == nullptr) {
    return err(fmt::format("Cannot inspect job folder {}: {}", job_folder, std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (lower_extension(name) != "vlmoments") continue;
    if (stat_is_regular(child_path(job_folder, name))) names.push_back(name);
  }
  ::closedir(dir);
  // Directory order is unspecified; sorting makes the candidate order the same on each run.
  std::sort(names.begin(), names.end());
  ManifestLocation found;
  if (names.empty()) return found;
  std::vector<std::string> candidates;
  for (const auto& name : names) candidates.push_back(child_path(job_folder, name));

  auto first_match = [&](const std::string& path) -> std::optional<std::string> {
    for (const auto& candidate : candidates)
      if (matches(candidate, path)) return candidate;
    return std::nullopt;
  };
  std::optional<std::string> chosen;
  // A preferred path that matches no candidate is not an error; the choice falls to the session
  // record.
  if (preferred) chosen = first_match(*preferred);
  if (!chosen) {
    if (auto recorded = recorded_manifest(job_folder)) chosen = first_match(*recorded);
  }
  if (!chosen) {
    if (candidates.size() == 1) {
      found.path = candidates.front();
      return found;
    }
    // Guessing here could open another job's moments, so the user has to decide.
    return err(fmt::format(
        "Multiple .vlmoments manifests found in {} and none is recorded for this job. Open it from Recent or "
        "remove the unrelated manifest.",
        job_folder));
  }
  found.path = chosen;
  if (candidates.size() > 1) {
    found.warning = fmt::format("Multiple .vlmoments manifests found in {}; using recorded {}.", job_folder,
                                utf8_lossy(file_name_of(*chosen).value_or("")));
  }
  return found;
}

// An ambiguous or unreadable folder stays an error; the default name is used when the folder was
// listed and holds no manifest.
Result<std::string> job_manifest_path(const std::string& job_folder, const std::string& project_name) {
  auto found = locate_job_manifest(job_folder);
  if (!found) return err(found.error());
  if (found->path) return *found->path;
  return legacy_export_names(job_folder, project_name).manifest;
}

}  // namespace vl
