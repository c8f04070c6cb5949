#include "jobfiles/job_place.h"

#include <climits>

#include <algorithm>

#include <fmt/core.h>

#include "core/paths.h"
#include "core/unicode_text.h"
#include "jobfiles/export_names.h"
#include "jobfiles/lock.h"
#include "platform/free_space.h"

namespace vl {

namespace {

// The longest path and the longest name the system takes (PATH_MAX counts the closing NUL).
constexpr size_t kLongestPath = PATH_MAX - 1;
constexpr size_t kLongestName = NAME_MAX;

// A transaction identity and a stage position as long as they come: the names built with them
// are the longest the job's rewrites make.
constexpr const char* kLongestTransaction = "00000000-0000-0000-0000-000000000000";
constexpr const char* kLongestPosition = "99";

// The job folder as a sentence names it: whole while it is short, else its end (the part the
// user tells it by).
std::string shown_folder(const std::string& folder) {
  const std::string text = utf8_lossy(folder);
  constexpr size_t kShown = 60;
  if (text.size() <= 2 * kShown) return text;
  size_t from = text.size() - kShown;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "\u2026" + text.substr(from);
}

// The folder itself when it exists, else the nearest folder above it that does.
std::optional<std::string> nearest_existing(const std::string& folder) {
  std::optional<std::string> at = folder;
  while (at && !at->empty()) {
    if (stat_exists(*at)) return at;
    at = parent_path(*at);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_only_job_refusal(const std::string& job_folder) {
  auto existing = nearest_existing(job_folder);
  if (!existing || !platform::volume_read_only(*existing)) return std::nullopt;
  if (*existing != job_folder) {
    return fmt::format(
        "The folder {} is on a read-only volume, so Velloran cannot make the job there; choose a folder on a "
        "writable disk.",
        shown_folder(job_folder));
  }
  return fmt::format(
      "The job {} is on a read-only volume, so Velloran cannot work in it there; copy the job folder to a "
      "writable place and open the copy.",
      shown_folder(job_folder));
}

std::vector<std::string> deepest_job_files(const std::string& project_name) {
  // Laid out below a stand-in folder, then taken relative to it.
  const std::string base = "/j";
  std::vector<std::string> exports;
  for (int tier = 0; tier < static_cast<int>(confidence_tiers().size()); ++tier) {
    const TierExportPaths p = tier_export_paths(base, project_name, tier);
    for (const std::string* path : {&p.tier_manifest, &p.premiere_selects, &p.resolve_selects, &p.fcp_selects,
                                    &p.premiere_stringout, &p.resolve_stringout, &p.fcp_stringout}) {
      exports.push_back(*path);
    }
  }
  const JobExportNames names = legacy_export_names(base, project_name);
  exports.push_back(names.manifest);
  exports.push_back(names.conformed_media);
  exports.push_back(child_path(base, "data/originals-decisions.json"));

  std::vector<std::string> files;
  for (const std::string& path : exports) {
    const std::string relative = path_below(path, base).value_or(path);
    const std::string name = file_name_of(path).value_or("");
    files.push_back(relative);
    // Its backup keeps the path below the job; its stage file sits in the stage folder.
    files.push_back(fmt::format("data/backups/{}/{}", kLongestTransaction, relative));
    files.push_back(
        fmt::format("data/backups/.stage/.{}.vl-portable-{}-{}.tmp", name, kLongestTransaction, kLongestPosition));
  }
  files.push_back(fmt::format(".velloran-portable-rewrite-{}.json", kLongestTransaction));
  files.push_back(std::string(kPortableLockName));
  return files;
}

Status check_job_path_room(const std::string& job_folder, const std::vector<std::string>& relative_paths) {
  auto too_long_name = [&](std::string_view name) -> Status {
    if (name.size() <= kLongestName) return {};
    return err(fmt::format(
        "The job folder {} cannot hold the job's files: the name {} would be {} bytes long, more than the {} the "
        "system allows; choose a shorter name.",
        shown_folder(job_folder), short_quote(name), name.size(), kLongestName));
  };
  for (std::string_view part : path_components(job_folder)) {
    if (Status fits = too_long_name(part); !fits) return fits;
  }
  size_t deepest = 0;
  for (const std::string& relative : relative_paths) {
    for (std::string_view part : path_components(relative)) {
      if (Status fits = too_long_name(part); !fits) return fits;
    }
    deepest = std::max(deepest, child_path(job_folder, relative).size());
  }
  if (deepest <= kLongestPath) return {};
  return err(fmt::format(
      "The job folder {} lies too deep on its disk: the job's deepest file would have a path of {} bytes, more "
      "than the {} the system allows; choose a folder nearer the top of the disk.",
      shown_folder(job_folder), deepest, kLongestPath));
}

Status check_job_place(const std::string& job_folder) {
  if (auto read_only = read_only_job_refusal(job_folder)) return err(*read_only);
  return check_job_path_room(job_folder, deepest_job_files("Velloran"));
}

}  // namespace vl
