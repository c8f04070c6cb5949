/*
 * Builds the paths of a job's export files from the job folder, a sanitised name and a confidence
 * tier. Two fixed tables supply the folder names, slugs and labels, and the path builder picks
 * from them by position. For a whole job, the name comes from the stem of its manifest, and that
 * stem then goes through the same path builder with tier 0. Nothing here creates a folder or
 * writes a file.
 */
#include "jobfiles/export_names.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/unicode_text.h"
#include "core/file_names.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"

namespace vl {

const std::array<ConfidenceTier, 3>& confidence_tiers() {
  // The position in this table is the tier number callers pass, so each row's index must equal its
  // place.
  static const std::array<ConfidenceTier, 3> tiers = {{
      {0, "High + Medium + Low", "high-medium-low", "High + Medium + Low"},
      {1, "High + Medium (recommended)", "high-medium", "High + Medium"},
      {2, "High only", "high-only", "High only"},
  }};
  return tiers;
}

const std::array<const char*, 3>& editor_folders() {
  // The path builder reads these by position 0, 1 and 2, so a new order would send exports to
  // another editor's folder.
  static const std::array<const char*, 3> folders = {"Premiere Pro", "DaVinci Resolve", "Final Cut Pro"};
  return folders;
}

TierExportPaths tier_export_paths(const std::string& job_folder, const std::string& project_name, int tier) {
  // A tier outside 0 to 2 throws std::out_of_range; a negative one becomes a huge size_t and
  // throws too.
  const ConfidenceTier& t = confidence_tiers().at(static_cast<size_t>(tier));
  const std::string n = sanitize_file_name(project_name);
  TierExportPaths p;
  p.tier_folder = child_path(child_path(job_folder, "XML"), t.folder);
  p.premiere_folder = child_path(p.tier_folder, editor_folders()[0]);
  p.resolve_folder = child_path(p.tier_folder, editor_folders()[1]);
  p.fcp_folder = child_path(p.tier_folder, editor_folders()[2]);
  // With n "Demo" and tier 1 this is "Demo (High + Medium).vlmoments", while the tier folder is
  // "High + Medium (recommended)".
  p.tier_manifest = child_path(child_path(job_folder, "VL Moments"), fmt::format("{} ({}).vlmoments", n, t.label));
  p.premiere_selects = child_path(p.premiere_folder, fmt::format("{}_selects-only_{}.xml", n, t.slug));
  p.resolve_selects = child_path(p.resolve_folder, fmt::format("{}_selects-only_{}.xml", n, t.slug));
  p.fcp_selects = child_path(p.fcp_folder, fmt::format("{}_selects-only_{}.fcpxml", n, t.slug));
  p.premiere_stringout = child_path(p.premiere_folder, fmt::format("{}_stringout_selects-on-V2_{}.xml", n, t.slug));
  p.resolve_stringout = child_path(p.resolve_folder, fmt::format("{}_stringout_selects-on-V2_{}.xml", n, t.slug));
  p.fcp_stringout = child_path(p.fcp_folder, fmt::format("{}_stringout_selects-on-V2_{}.fcpxml", n, t.slug));
  return p;
}

JobExportNames legacy_export_names(const std::string& job_folder, const std::string& name) {
  JobExportNames names;
  names.name = sanitize_file_name(name);
  names.manifest = child_path(job_folder, names.name + ".vlmoments");
  names.conformed_media = child_path(job_folder, names.name + "_selects_conformed-media.xml");
  const TierExportPaths first = tier_export_paths(job_folder, names.name, 0);
  names.premiere_selects = first.premiere_selects;
  names.fcp_selects = first.fcp_selects;
  names.premiere_stringout = first.premiere_stringout;
  names.fcp_stringout = first.fcp_stringout;
  return names;
}

Result<JobExportNames> job_export_names(const std::string& job_folder, const std::string& project_name) {
  auto manifest = job_manifest_path(job_folder, project_name);
  if (!manifest) return err(manifest.error());
  // Stays the name when the manifest path yields no file name or its stem is not valid UTF-8.
  std::string stem = "Velloran";
  if (auto name = file_name_of(*manifest)) {
    // A name whose only "." is its first character keeps it whole.
    const size_t dot = name->rfind('.');
    // Cuts at the last dot only, so "Cut.v2.vlmoments" gives "Cut.v2".
    std::string candidate = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
    if (is_valid_utf8(candidate)) stem = candidate;
  }
  return legacy_export_names(job_folder, stem);
}

std::string export_path_key(const std::string& path) { return nfc_text(path); }

}  // namespace vl
