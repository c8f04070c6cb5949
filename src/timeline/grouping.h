#pragma once
// How a tier's moments are grouped (by source, folder and recording time) and laid out on a
// Full Clips + Selects timeline, and the per-thread context a timeline build sets.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/session_types.h"
#include "timeline/rates.h"

namespace vl {

enum class TimelinesChoice { master, folders, both };

struct BuildContext {
  bool media_original = false;
  std::optional<int> tier;  // 0, 1 or 2
  TimelinesChoice timelines = TimelinesChoice::master;
};

// The calling thread's context.
const BuildContext& build_context();
// Sets the thread's context for its lifetime and restores the previous one when it ends.
class BuildContextScope {
 public:
  explicit BuildContextScope(BuildContext context);
  ~BuildContextScope();
  BuildContextScope(const BuildContextScope&) = delete;
  BuildContextScope& operator=(const BuildContextScope&) = delete;

 private:
  BuildContext previous_;
};

// "High + Medium + Low", "High + Medium", "High only".
const char* tier_label(int tier);
// " (High only)" for the context's tier, or empty.
std::string tier_suffix();

struct SourceGroup {
  int number = 0;              // from 1
  std::string source;          // the source path
  std::vector<size_t> moments; // indices into the tier's moments, sorted by In
  size_t first = 0;            // the group's first moment (after sorting)
};

struct SourceGroups {
  std::vector<SourceGroup> groups;
  std::map<std::string, size_t> by_source;  // source path → index into groups
};

struct FolderGroup {
  std::string name;  // display name
  std::vector<size_t> moments;
};

struct FolderGrouping {
  bool master = true;
  std::vector<FolderGroup> groups;
};

enum class EntryKind { piece, pick };

struct StringoutEntry {
  EntryKind kind = EntryKind::piece;
  int lane = 0;            // picks: 1 is V2
  size_t moment = 0;       // a piece: the source's first moment
  size_t source = 0;       // index into the source groups
  int64_t start = 0;       // timeline frames
  int64_t length = 0;
  int64_t src_in = 0;      // source frames
  int64_t src_out = 0;
  int64_t in = 0;          // clip-item units
  int64_t out = 0;
  bool conformed = false;  // frame for frame
};

struct StringoutLayout {
  std::vector<StringoutEntry> entries;
  int64_t total = 0;
};

SourceGroups group_moments_by_source(const std::vector<MomentResult>& moments);
std::vector<int> assign_time_groups(const std::vector<MomentResult>& moments);
FolderGrouping group_clips_by_folder(const std::vector<MomentResult>& moments);
std::vector<size_t> folder_sources(const FolderGroup& folder, const SourceGroups& sources,
                                   const std::vector<MomentResult>& moments);
StringoutLayout layout_full_clips(const std::vector<MomentResult>& moments, const SourceGroups& sources,
                                  const std::vector<size_t>& order, const StandardRate& conform);
StringoutLayout layout_all_sources(const std::vector<MomentResult>& moments, const SourceGroups& sources,
                                   const StandardRate& conform);

}  // namespace vl
