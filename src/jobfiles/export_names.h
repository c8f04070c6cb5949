#pragma once
// The fixed tree a job's exports land in: XML/<tier folder>/<editor folder>/…, the tier manifests
// in "VL Moments", the job's main manifest, and the key by which two paths are one export file.
#include <array>
#include <string>

#include "base/result.h"

namespace vl {

struct ConfidenceTier {
  int index = 0;
  const char* folder;  // the tier folder's name under XML
  const char* slug;    // in file names
  const char* label;   // inside files and in manifest names
};

// High + Medium + Low, High + Medium (recommended), High only.
const std::array<ConfidenceTier, 3>& confidence_tiers();
// "Premiere Pro", "DaVinci Resolve", "Final Cut Pro".
const std::array<const char*, 3>& editor_folders();

struct TierExportPaths {
  std::string tier_folder;
  std::string premiere_folder;
  std::string resolve_folder;
  std::string fcp_folder;
  std::string tier_manifest;
  std::string premiere_selects;
  std::string resolve_selects;
  std::string fcp_selects;
  std::string premiere_stringout;
  std::string resolve_stringout;
  std::string fcp_stringout;
};

struct JobExportNames {
  std::string name;      // the sanitised project name N
  std::string manifest;  // J/N.vlmoments
  std::string conformed_media;
  std::string premiere_selects;  // tier 0
  std::string fcp_selects;
  std::string premiere_stringout;
  std::string fcp_stringout;
};

// The tier's paths for the sanitised project name.
TierExportPaths tier_export_paths(const std::string& job_folder, const std::string& project_name, int tier);
// The job's names for the sanitised name.
JobExportNames legacy_export_names(const std::string& job_folder, const std::string& name);
// The names of the job's located manifest (its stem), else of the project name.
Result<JobExportNames> job_export_names(const std::string& job_folder, const std::string& project_name);
// Two paths are one export file when their keys are equal: lossy UTF-8, then NFC.
std::string export_path_key(const std::string& path);

}  // namespace vl
