#pragma once
// FCP7 xmeml version 4: the project document, its split into one document per sequence, bins
// and master clips.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/session_types.h"
#include "timeline/grouping.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"

namespace vl {

// A bin: moment (or source) indices in list order, child bins by name (byte order).
struct BinNode {
  std::vector<size_t> items;
  std::map<std::string, BinNode> children;

  // The bin of a "/"-separated relative folder below this one (created as needed; empty parts
  // are skipped).
  BinNode& folder(const std::string& relative_dir) {
    BinNode* node = this;
    size_t start = 0;
    while (start <= relative_dir.size()) {
      size_t slash = relative_dir.find('/', start);
      if (slash == std::string::npos) slash = relative_dir.size();
      if (slash > start) node = &node->children[relative_dir.substr(start, slash - start)];
      start = slash + 1;
    }
    return *node;
  }
};

// Writes one master clip for an index at an indent.
using MasterClipWriter = std::function<void(std::string& out, size_t index, const std::string& indent)>;

// What the Full Clips + Selects writers share for one tier.
struct StringoutContext {
  const std::vector<MomentResult>& moments;
  const SourceGroups& sources;
  std::vector<MediaFacts> facts;  // per source group
  StandardRate conform;
  bool portable = false;
  BinNode pick_tree;
  std::vector<int> time_groups;
};

struct XmemlSequenceDoc {
  std::optional<std::string> folder;  // none for the main sequence
  std::string children;
  std::string sequence;
};

struct XmemlProject {
  std::string combined;
  std::vector<std::pair<std::optional<std::string>, std::string>> per_sequence;  // folder name, document
};

// Appends a bin with its master clips and child bins.
void xmeml_bin(std::string& out, const std::string& name, const BinNode& node, int depth, const MasterClipWriter& writer);
void master_clip_xmeml(std::string& out, const StringoutContext& ctx, size_t source, const std::string& indent);
void master_clip_xmeml_p(std::string& out, const StringoutContext& ctx, size_t moment, const std::string& indent);
// The Selects layout's master clip of one moment.
void conformed_media_xmeml(std::string& out, const std::vector<MomentResult>& moments,
                           const std::vector<MediaFacts>& facts, size_t moment, const std::string& indent);
// The Selects layout's bins: folders, then "Time Group NN", for the listed moments (all when none).
std::string conformed_media_bins(const std::vector<MomentResult>& moments, const std::vector<MediaFacts>& facts,
                                 const std::vector<int>& time_groups, const std::vector<size_t>* indices);
XmemlProject write_xmeml_project(const std::string& project, std::optional<XmemlSequenceDoc> main,
                                 std::vector<XmemlSequenceDoc> folders, std::string children);
// Whether xmeml_file_name writes one file per sequence (and leaves the combined document out).
bool xmeml_files_per_sequence(const std::string& main_path, const XmemlProject& project);
// The files to write: the combined document at the main path, or one file per sequence beside it.
std::vector<std::pair<std::string, std::string>> xmeml_file_name(const std::string& main_path,
                                                                 XmemlProject project);

// "<labels><label2>Caribbean</label2></labels>" for an extra pick when VL_LABEL_EXTRAS is "1".
std::string extra_label(const MomentResult& moment);
// The Selects in/out of a moment at its source rate, kept inside the media with out > in.
std::pair<int64_t, int64_t> selects_source_window(const MomentResult& moment, const StandardRate& rate);

}  // namespace vl
