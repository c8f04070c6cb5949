// Display labels and project names of recent-jobs entries.
#include <fmt/core.h>

#include "base/utf8.h"
#include "core/file_names.h"
#include "core/paths.h"
#include "sessions/recent_jobs.h"

namespace vl {

namespace {

// The last component when it is an ordinary, non-empty, valid UTF-8 name.
std::optional<std::string> ordinary_name(const std::string& path) {
  // A missing or empty name and one that is not valid UTF-8 all give nullopt, so callers have one
  // case to handle.
  auto name = file_name_of(path);
  if (!name || name->empty() || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

// Names of the ancestors of `path`, nearest first, ordinary names only.
std::vector<std::string> ancestor_names(const std::string& path) {
  std::vector<std::string> names;
  auto folder = parent_path(path);
  // An ancestor without an ordinary name is skipped, but the walk goes on above it; it ends at a
  // missing or empty parent.
  while (folder && !folder->empty()) {
    if (auto name = ordinary_name(*folder)) names.push_back(*name);
    folder = parent_path(*folder);
  }
  return names;
}

// Joins the nearest `depth` names, outermost first: {"day1", "shoot"} at depth 2 gives "shoot /
// day1". A depth beyond the list takes the whole list, so a short list can still be compared with
// a longer one.
std::string suffix_at(const std::vector<std::string>& names, size_t depth) {
  size_t take = std::min(depth, names.size());
  std::string out;
  for (size_t i = take; i-- > 0;) {
    if (!out.empty()) out += " / ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string recent_job_label_source(const RecentJob& job) {
  if (!job.footage_folders.empty()) return job.footage_folders.front();
  if (auto parent = parent_path(job.output_folder)) return *parent;
  return job.output_folder;
}

void label_recent_jobs(std::vector<RecentJob>& jobs) {
  std::vector<std::string> bases(jobs.size());
  std::vector<std::vector<std::string>> ancestors(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string source = recent_job_label_source(jobs[i]);
    bases[i] = ordinary_name(source).value_or("Recent job");
    // The count is part of the base, so "clips" and "clips +1" already differ and need no
    // ancestors.
    if (jobs[i].footage_folders.size() >= 2) bases[i] += fmt::format(" +{}", jobs[i].footage_folders.size() - 1);
    ancestors[i] = ancestor_names(source);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::vector<size_t> others;
    for (size_t j = 0; j < jobs.size(); ++j)
      if (j != i && bases[j] == bases[i]) others.push_back(j);
    const auto& names = ancestors[i];
    if (others.empty() || names.empty()) {
      jobs[i].job_label = bases[i];
      continue;
    }
    // Lengthens the suffix until no entry with the same base shares it: /a/x/clips and /a/y/clips
    // stop at depth 1 as "x / clips" and "y / clips". Entries with the same source never differ,
    // so the loop runs out and they keep equal, full-length labels.
    std::string suffix;
    for (size_t depth = 1; depth <= names.size(); ++depth) {
      suffix = suffix_at(names, depth);
      bool clash = false;
      for (size_t j : others) clash = clash || suffix_at(ancestors[j], depth) == suffix;
      if (!clash) break;
    }
    jobs[i].job_label = suffix + " / " + bases[i];
  }
}

std::string manifest_stem_name(const std::string& manifest) {
  std::string stem = "Velloran";
  if (auto name = file_name_of(manifest)) {
    auto ext = name_extension(*name);
    // The extra 1 is the dot: "Job.vlmoments" has 13 characters, and taking off 9 and 1 leaves
    // "Job".
    std::string cut = ext ? name->substr(0, name->size() - ext->size() - 1) : *name;
    if (is_valid_utf8(cut)) stem = cut;
  }
  return sanitize_file_name(stem);
}

// Labels must be set before this runs, because a blank name copies the label as it stands now.
void fill_recent_project_names(std::vector<RecentJob>& jobs) {
  for (auto& job : jobs) {
    if (!trim_unicode_space(job.project_name).empty()) continue;
    if (!trim_unicode_space(job.job_label).empty()) {
      job.project_name = job.job_label;
      continue;
    }
    job.project_name = manifest_stem_name(job.manifest_path);
  }
}

}  // namespace vl
