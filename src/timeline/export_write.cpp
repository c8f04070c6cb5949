/*
 * Builds a job's export files, commits them in one transaction and then removes what earlier names
 * and layouts left behind. The clean-up comes after the commit and skips tree files just written,
 * so a failed build or commit removes no older export. Candidates come from the fixed tier folders
 * under "XML", from "VL Moments" and from known endings in the job folder itself. In output modes
 * without timelines only the main manifest is written.
 */
#include "timeline/export_write.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "core/file_names.h"
#include "core/paths.h"
#include "timeline/builder.h"
#include "jobfiles/export_names.h"
#include "timeline/manifest.h"
#include "timeline/rates.h"

namespace vl {

namespace {

// Current tier folders first, then the four of earlier layouts.
constexpr const char* kTierFolders[] = {"High + Medium + Low", "High + Medium (recommended)", "High only",
                                        "All (OK + Review + Low)", "OK + Review", "OK only", "High + Medium"};
// Entries from this index on are removed as whole folders; for those before it, only the editor
// folders inside are.
constexpr size_t kCurrentTiers = 3;

// Appended to the main manifest's sanitised stem in write_exports, so "Trip" leads to
// "Trip_selects.xml" in the job folder.
constexpr const char* kEarlierRootEndings[] = {
    "_selects.xml",         "_selects.fcpxml",         "_selects_full-clips.xml",         "_selects_full-clips.fcpxml",
    "_selects-only.xml",    "_selects-only.fcpxml",    "_stringout_selects-on-V2.xml", "_stringout_selects-on-V2.fcpxml"};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Regular files (links followed) of a folder with UTF-8 names that `keep` accepts, in directory order.
template <class F>
void list_files(const std::string& folder, std::vector<std::string>& out, F&& keep) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name) || !keep(name)) continue;
    const std::string path = child_path(folder, name);
    if (stat_is_regular(path)) out.push_back(path);
  }
  ::closedir(dir);
}

// Name test for the XML tree. The "_selects" part and the endings match in any ASCII case, the
// note's name exactly. A .DS_Store counts only in folders of earlier layouts, where a leftover one
// would keep the folder from being empty.
bool export_like(const std::string& name, bool earlier_layout) {
  if (name == "No picks in this set.txt") return true;
  const std::string lower = ascii_lower(name);
  if (lower.find("_selects") != std::string::npos && (ends_with(lower, ".xml") || ends_with(lower, ".fcpxml"))) return true;
  if (ends_with(lower, ".vlmoments")) return true;
  return earlier_layout && name == ".DS_Store";
}

// Works from the inside out, editor folders before their tier. Results are ignored, so a folder
// that cannot be removed does not fail the export.
void prune_empty_folders(const std::string& job_folder) {
  const std::string xml = child_path(job_folder, "XML");
  for (size_t t = 0; t < std::size(kTierFolders); ++t) {
    const std::string tier = child_path(xml, kTierFolders[t]);
    for (const char* editor : editor_folders()) {
      const std::string folder = child_path(tier, editor);
      if (is_real_job_subfolder(job_folder, folder)) (void)remove_job_directory(job_folder, folder);
    }
    if (t >= kCurrentTiers && is_real_job_subfolder(job_folder, tier)) (void)remove_job_directory(job_folder, tier);
  }
  const std::string moments = child_path(job_folder, "VL Moments");
  if (is_real_job_subfolder(job_folder, moments)) (void)remove_job_directory(job_folder, moments);
}

// The stem of the first listed manifest whose name does not start with ".".
std::optional<std::string> main_manifest_stem(const ExportFiles& files) {
  for (const auto& [path, bytes] : files) {
    auto name = file_name_of(path);
    if (!name || name->front() == '.' || lower_extension(*name) != "vlmoments") continue;
    return name->substr(0, name->rfind('.'));
  }
  return std::nullopt;
}

Status write_manifest_only(const std::string& job_folder, const std::vector<MomentResult>& rows,
                           const BatchSettings& settings) {
  auto names = job_export_names(job_folder, settings.project_name);
  if (!names) return err(names.error());
  // Stays empty with original media, so the manifest is then written without a conform rate.
  std::optional<StandardRate> conform;
  if (!settings.media_original) conform = conform_fps_name(settings.conform_fps);
  auto bytes = write_moments_manifest(rows, conform, job_folder, names->name, settings.ramps_folder);
  if (!bytes) return err(bytes.error());
  return write_job_file(job_folder, names->manifest, *bytes);
}

}  // namespace

// Only a search: it can list files that the current build has just written, so a caller has to
// take those out before removing anything, as write_exports does.
std::vector<std::string> stale_export_files(const std::string& job_folder) {
  std::vector<std::string> stale;
  const std::string moments = child_path(job_folder, "VL Moments");
  if (is_real_job_subfolder(job_folder, moments)) {
    list_files(moments, stale, [](const std::string& name) {
      for (const ConfidenceTier& tier : confidence_tiers()) {
        if (ends_with(name, std::string(" (") + tier.label + ").vlmoments")) return true;
      }
      return false;
    });
  }
  const std::string xml = child_path(job_folder, "XML");
  for (size_t t = 0; t < std::size(kTierFolders); ++t) {
    const bool earlier = t >= kCurrentTiers;
    const std::string tier = child_path(xml, kTierFolders[t]);
    std::vector<std::string> folders = {tier};
    for (const char* editor : editor_folders()) folders.push_back(child_path(tier, editor));
    for (const std::string& folder : folders) {
      if (!is_real_job_subfolder(job_folder, folder)) continue;
      list_files(folder, stale, [&](const std::string& name) { return export_like(name, earlier); });
    }
  }
  return stale;
}

// Only the folder members of the paths are used here. The first folder that cannot be made ends
// the call, and those already made stay.
Result<std::vector<std::string>> prepare_tier_folders(const std::string& job_folder) {
  for (const ConfidenceTier& tier : confidence_tiers()) {
    const TierExportPaths paths = tier_export_paths(job_folder, "Velloran", tier.index);
    for (const std::string* folder : {&paths.premiere_folder, &paths.resolve_folder, &paths.fcp_folder}) {
      if (Status made = create_job_directory(job_folder, *folder); !made) return err(made.error());
    }
  }
  if (Status made = create_job_directory(job_folder, child_path(job_folder, "VL Moments")); !made) {
    return err(made.error());
  }
  prune_empty_folders(job_folder);
  return stale_export_files(job_folder);
}

Status write_exports(const std::string& job_folder, const std::vector<MomentResult>& rows,
                     const BatchSettings& settings) {
  if (settings.output_mode != "xml" && settings.output_mode != "both") {
    return write_manifest_only(job_folder, rows, settings);
  }
  std::map<std::string, std::string> originals;
  for (const auto& [analysed, link] : attach_original_paths(job_folder)) originals[analysed] = link.original_path;
  auto files = export_full_clips_and_selects(job_folder, rows, settings, originals);
  if (!files) return err(files.error());
  // Taken before the list is cleared below.
  const std::optional<std::string> stem = main_manifest_stem(*files);
  const bool shared = is_shared_cloud_path(job_folder);

  std::vector<WriteRequest> requests;
  requests.reserve(files->size());
  std::set<std::string> written;
  for (auto& [path, bytes] : *files) {
    // Both sides of the later comparison go through export_path_key; a raw path here could fail to
    // match, and the new file would be removed as stale.
    written.insert(export_path_key(path));
    requests.push_back({path, std::move(bytes)});
  }
  files->clear();
  if (auto result = write_job_file_transactional(job_folder, std::move(requests)); !result) return err(result.error());
  // In a shared cloud folder the work ends with the write: no older file or empty folder is
  // removed.
  if (shared) return {};

  std::vector<std::string> stale;
  for (std::string& path : stale_export_files(job_folder)) {
    if (!written.count(export_path_key(path))) stale.push_back(std::move(path));
  }
  // Without a main manifest in the set there is no stem, and older exports in the job folder
  // itself are not looked for.
  if (stem) {
    const std::string clean = sanitize_file_name(*stem);
    for (const char* ending : kEarlierRootEndings) {
      const std::string path = child_path(job_folder, clean + ending);
      if (stat_is_regular(path)) stale.push_back(path);
    }
  }
  // The empty write list makes this a pure removal. If it fails, the new exports are already in
  // place although the call returns the error.
  if (!stale.empty()) {
    if (Status removed = commit_job_file_changes(job_folder, {}, stale); !removed) return removed;
  }
  prune_empty_folders(job_folder);
  return {};
}

}  // namespace vl
