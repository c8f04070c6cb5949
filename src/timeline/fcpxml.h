#pragma once
// Final Cut Pro timelines of one tier as one FCPXML 1.8 document: the selects file (picks back
// to back) and the stringout (whole clips on the primary storyline, picks connected above).
#include <string>
#include <vector>

#include "core/session_types.h"
#include "timeline/grouping.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"

namespace vl {

struct FcpxmlFormat {
  StandardRate rate;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FcpxmlFormat&) const = default;
};

// One format line for the record at its 1-based position.
std::string fcpxml_format_resource(const FcpxmlFormat& format, size_t position);
// The selects placement of the listed moments: picks on lane 1 back to back.
StringoutLayout place_selects(const std::vector<MomentResult>& moments, const SourceGroups& sources,
                              const std::vector<size_t>& indices, const StandardRate& conform);
std::string write_fcpxml(const std::vector<MomentResult>& moments, const StandardRate& conform,
                         const std::string& project_name, const MediaFactsProvider& facts, bool selects);

}  // namespace vl
