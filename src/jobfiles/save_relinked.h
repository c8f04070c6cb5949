#pragma once
// Saving relinked paths into a job: every source reference its files hold (session, manifest,
// guard files, JSON-lines logs, XML timelines) rewritten to the resolved locations and committed
// in one journalled transaction, so that either all of them carry the new paths or none does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jobfiles/evidence.h"

namespace vl {

struct SavedRelinks {
  std::vector<std::string> rewritten_files;  // the committed targets
  std::vector<std::string> notes;            // for the open's artifact warnings
};

// Media references of an XML file above this count mean it is not one of ours.
inline constexpr size_t kMaxXmlMediaReferences = 50000;

Result<SavedRelinks> save_relinked_job_files(const std::string& job_folder, const ResolutionMap& resolutions);

// The pathurl elements whose file URL has a resolution, pointed at the resolved file; none when
// nothing changed.
std::optional<std::string> rewrite_xml_pathurls(std::string_view document, const ResolutionMap& resolutions);

}  // namespace vl
