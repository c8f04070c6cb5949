#pragma once
// FCP7 xmeml sequences: the Selects layout (every moment back to back, one master clip each).
#include <string>
#include <utility>
#include <vector>

#include "core/session_types.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"
#include "timeline/xmeml_project.h"

namespace vl {

// The most common frame size (landscape preferred; ties to the larger area, width, height);
// 3840 × 2160 when no moment has one.
std::pair<uint32_t, uint32_t> sequence_frame_size(const std::vector<MomentResult>& moments);

struct SelectsContext {
  const std::vector<MomentResult>& moments;
  const std::vector<MediaFacts>& facts;  // per moment
  StandardRate rate;
  std::string rate_element;
  std::pair<uint32_t, uint32_t> frame_size;
};

std::string write_selects_sequence_xmeml(const SelectsContext& ctx, const std::string& id, const std::string& prefix,
                                         const std::string& name, const std::vector<size_t>& indices);
// The Selects document set of a tier: all moments, then one sequence per folder group.
XmemlProject write_xmeml_sequence(const std::vector<MomentResult>& moments, const StandardRate& rate,
                                  const std::string& project_name, const MediaFactsProvider& facts);

// The children of a stringout document: the pick bins and "Full Clips", limited to what the
// entries use when a layout is given.
std::string full_clips_bins_xmeml(const StringoutContext& ctx, const StringoutLayout* layout);
std::string full_clips_sequence_xmeml(const StringoutContext& ctx, const std::string& id, const std::string& name,
                                      const StringoutLayout& layout, const std::string& prefix);

// The Full Clips + Selects files of one tier: the xmeml files (named from the main path) and
// the FCPXML stringout document.
struct FullClipsFiles {
  std::vector<std::pair<std::string, std::string>> xmeml;
  std::string combined;  // every stringout in one document
  std::string fcpxml;
};
FullClipsFiles full_clips_and_selects_files(const std::vector<MomentResult>& moments, const StandardRate& conform,
                                            const std::string& project_name, const MediaFactsProvider& facts,
                                            const std::string& xmeml_main_path);

// "{:.3f}" of rate(q) ÷ rate(s) × 100.
std::string speed_of(const StandardRate& s, const StandardRate& q);

}  // namespace vl
