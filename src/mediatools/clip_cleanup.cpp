/*
 * Sweeps away one clip's leftovers below a job folder. discard_clip_outputs takes the stem from
 * the source name, rebuilds the clip's trims and ramps folders with mirrored_output_folder, and
 * hands them to remove_partial_outputs, which walks down and passes matching files to
 * delete_inside. The walk compares resolved folders with the canonical job root before listing
 * them. Deletion results are dropped, so a file that cannot go stays and the sweep carries on.
 */
#include "mediatools/clip_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "base/utf8.h"
#include "jobfiles/guards.h"
#include "mediatools/job_guards.h"
#include "core/paths.h"

namespace vl {

namespace {

bool begins(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// For stem "A001", ".A001_trim_1.part.mov" and ".A001_trim.tmp.mov" match, while "A001_trim_1.mov"
// lacks the leading dot and is kept outside staging.
bool is_partial_name(std::string_view name, const std::string& stem) {
  return begins(name, "." + stem + "_trim") && (name.find(".part.") != std::string_view::npos || ends(name, ".tmp.mov"));
}

// Deletes the entry when it resolves inside the job root; failures leave it in place.
void delete_inside(const std::string& canonical_root, const std::string& path) {
  auto canonical = canonical_path(path);
  // Both sides must be canonical here, or a link in the path could make an outside file look as if
  // it were inside.
  if (!canonical || !path_within(*canonical, canonical_root)) return;
  (void)guard_job_file_deletion(canonical_root, *canonical);
}

}  // namespace

std::string mirrored_output_folder(const std::string& relative_dir, const std::string& kind) {
  if (path_components(relative_dir).empty()) return "";
  std::string last = file_name_of(relative_dir).value_or("");
  std::string name = last + " \xE2\x80\x94 " + kind;  // an em dash between single spaces
  std::string parent = parent_path(relative_dir).value_or("");
  return parent.empty() ? name : child_path(parent, name);
}

std::optional<std::string> clip_stem(const std::string& source) {
  auto name = file_name_of(source);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  size_t dot = name->rfind('.');
  // Only the last dot counts: "A001.v2.mov" gives "A001.v2". A name whose only dot comes first,
  // such as ".mov", stays whole instead of giving an empty stem.
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

void remove_partial_outputs(const std::string& canonical_root, const std::string& folder, const std::string& stem,
                            bool in_staging) {
  auto canonical = canonical_path(folder);
  if (!canonical || !path_within(*canonical, canonical_root)) return;
  // Names are gathered and the handle closed before anything is deleted, because readdir leaves
  // open what it returns for entries removed meanwhile. It also keeps the recursion from holding
  // one open directory per level.
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(canonical->c_str()), ::closedir);
    if (!dir) return;
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      names.emplace_back(raw);
    }
  }
  for (const auto& raw : names) {
    std::string path = child_path(*canonical, raw);
    // The lossy text serves only for matching; the path keeps the raw bytes, so the file on disk
    // is still found.
    std::string name = utf8_lossy(raw);
    struct stat st {};
    // lstat looks at the link itself; stat would report a linked folder as a folder and the walk
    // would enter it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      bool staging = name == ".staging";
      remove_partial_outputs(canonical_root, path, stem, in_staging || staging);
      // This comes after the recursion, which may just have emptied the folder.
      if (staging) (void)remove_job_directory(canonical_root, path);
      continue;
    }
    if (is_partial_name(name, stem) || (in_staging && begins(name, stem + "_trim"))) delete_inside(canonical_root, path);
  }
}

void discard_clip_outputs(const std::string& run_root, const ClipJob& job, const std::optional<std::string>& report_name) {
  if (report_name) {
    (void)guard_job_file_deletion(run_root, child_path(child_path(run_root, "data"), *report_name));
  }
  // The report is dealt with first, so a source without a usable name skips only the sweep below.
  auto stem = clip_stem(job.source);
  if (!stem) return;
  std::string trims = child_path(run_root, "footage/trims");
  if (std::string mirror = mirrored_output_folder(job.relative_dir, "trims"); !mirror.empty()) {
    trims = child_path(trims, mirror);
  }
  std::string ramps = child_path(run_root, "footage/ramps");
  if (std::string mirror = mirrored_output_folder(job.relative_dir, "ramps"); !mirror.empty()) {
    ramps = child_path(ramps, mirror);
  }
  std::string staging = child_path(ramps, ".staging");
  if (auto root = canonical_path(run_root)) remove_partial_outputs(*root, trims, *stem, false);
  // The walk starts at the staging folder itself, so it never meets that name as an entry and the
  // flag has to be passed as true.
  if (auto root = canonical_path(run_root)) remove_partial_outputs(*root, staging, *stem, true);
  (void)remove_job_directory(run_root, staging);
}

}  // namespace vl
