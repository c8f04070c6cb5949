/*
 * Decides whether a job folder is in shared or cloud storage, and holds one process-wide map of
 * relink records behind a mutex. job_relink_state answers from a record stored for the folder or
 * an ancestor, and otherwise falls back to is_shared_cloud_path, which tests the path text before
 * it looks at files. Lookups compare canonical paths as exact text, so store_job_relink_state must
 * be given a canonical path.
 */
#include "jobfiles/cloud.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/unicode_text.h"
#include "platform/file_flags.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"
#include "jobfiles/export_names.h"

namespace vl {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, JobRelinkState> records;
};

// A static inside the function is built on first use, and the language makes that safe when
// several threads arrive at once.
Registry& registry() {
  static Registry r;
  return r;
}

// Expects text from normalize_path_text, as the fragments are lowercase with forward slashes.
// "/onedrive" has no closing slash, so "/users/a/onedrive - team/job" matches as well.
bool matches_cloud_fragment(std::string_view text) {
  static constexpr std::string_view kAnywhere[] = {
      "/library/cloudstorage/", "/library/mobile documents/com~apple~clouddocs/", "/google drive/", "/dropbox/",
      "/onedrive", "/icloud drive/"};
  static constexpr std::string_view kAtStart[] = {"/volumes/googledrive", "/volumes/dropbox", "/volumes/onedrive",
                                                  "/volumes/icloud"};
  for (auto fragment : kAnywhere)
    if (text.find(fragment) != std::string_view::npos) return true;
  for (auto fragment : kAtStart)
    if (text.substr(0, fragment.size()) == fragment) return true;
  return false;
}

bool has_placeholder_flags(const std::string& path) {
  // Flags that cannot be read count as no placeholder.
  auto flags = file_flags(path);
  return flags && (*flags & kPlaceholderFlags) != 0;
}

}  // namespace

bool portable_paths_enabled() {
  const char* raw = std::getenv("VL_PORTABLE_PATHS");
  if (raw == nullptr) return true;
  std::string_view value(raw);
  // A value that is not valid UTF-8 leaves the feature on.
  if (!is_valid_utf8(value)) return true;
  std::string text(trim_unicode_space(value));
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(text == "0" || text == "off" || text == "false");
}

std::string normalize_path_text(const std::string& path) {
  std::string text = utf8_lossy(path);
  for (auto& c : text)
    if (c == '\\') c = '/';
  return nfc_lowercase(text);
}

bool is_shared_cloud_path(const std::string& path) {
  if (matches_cloud_fragment(normalize_path_text(path))) return true;
  // The canonical path catches a folder that reaches cloud storage through a symbolic link.
  if (matches_cloud_fragment(normalize_path_text(canonical_or_given(path)))) return true;
  if (has_placeholder_flags(path)) return true;
  std::string manifest;
  auto located = locate_job_manifest(path);
  if (located.ok() && located->path) {
    manifest = *located->path;
  } else {
    // Without a located manifest, the legacy name is tested instead.
    manifest = legacy_export_names(path, "Velloran").manifest;
  }
  if (has_placeholder_flags(manifest)) return true;
  return has_placeholder_flags(child_path(path, "data/session.json"));
}

JobRelinkState job_relink_state(const std::string& job_folder) {
  Registry& r = registry();
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    any = !r.records.empty();
  }
  if (any) {
    // The folder and each enclosing folder, canonicalised, nearest first (outside the lock).
    std::vector<std::string> keys{canonical_or_given(job_folder)};
    // Each parent is canonicalised before its own parent is taken. The cap bounds the walk.
    for (auto parent = parent_path(keys.back()); parent && !parent->empty(); parent = parent_path(keys.back())) {
      keys.push_back(canonical_or_given(*parent));
      if (keys.size() > 4096) break;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    // Keys run from nearest to farthest, so an inner job's record wins over an outer one. The
    // record is returned as a copy, which stays valid after the lock is released.
    for (const auto& key : keys) {
      auto it = r.records.find(key);
      if (it != r.records.end()) return it->second;
    }
  }
  // The fresh record is not stored, so the next call tests the disk again.
  JobRelinkState fresh;
  fresh.shared = is_shared_cloud_path(job_folder);
  return fresh;
}

bool is_shared_cloud_job(const std::string& job_folder) { return job_relink_state(job_folder).shared; }

void store_job_relink_state(const std::string& canonical_job_folder, JobRelinkState state) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.records[canonical_job_folder] = std::move(state);
}

}  // namespace vl
