#pragma once
// Where a search for moved sources may look and how long it may run: the search roots, the
// job's own backups, the budget with its notes, and folder listings with an entry allowance.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

struct SearchRoot {
  std::string path;
  uint32_t max_depth = 0;  // folder levels below the root that may be listed
};

struct SearchPlan {
  std::vector<SearchRoot> roots;
  uint64_t directory_budget = 0;  // folders the walk may visit in all
};

inline constexpr uint32_t kRelinkRootDepth = 12;
inline constexpr uint64_t kRelinkDirectoryBudget = 8192;
inline constexpr uint32_t kNearbyRootDepth = 2;
inline constexpr uint64_t kNearbyDirectoryBudget = 2048;
inline constexpr int kMaxAncestorRoots = 3;
inline constexpr uint64_t kSiblingScanLimit = 4096;

// The whole-file byte limit of one open (256 GiB).
inline constexpr uint64_t kFullHashByteBudget = 274877906944ULL;

struct SearchBudget {
  std::vector<std::string> notes;  // each distinct text once
  std::chrono::nanoseconds time_budget{0};
  std::optional<std::chrono::steady_clock::time_point> start;  // none: no time check
  uint64_t entry_budget = 0;
  uint64_t sampled_byte_budget = 0;
  uint64_t entries_scanned = 0;
  uint64_t sampled_bytes_charged = 0;
  uint64_t full_bytes_charged = 0;
  uint64_t sampled_checks = 0;
  uint64_t full_hashes = 0;
  uint64_t cache_hits = 0;
  bool noted = false;
  bool truncated = false;
};

// The budget of an open: 5 s, 100,000 entries and 256 MiB of sampled bytes without a search
// root; 20 s, 500,000 entries and 2 GiB with one. Starts now.
SearchBudget search_budget_for(bool search_root_given);

// With a search root: that folder alone, 12 levels deep, 8,192 folders. Without: the job folder
// and up to three ancestors, 2 levels each, 2,048 folders; the climb stops below "/",
// "/Volumes" and "/Users", at a parent holding another job, and at a parent with more than
// 4,096 entries.
SearchPlan choose_search_roots(const std::string& job_folder, const std::optional<std::string>& search_root);
// Whether the climb may never take this parent ("/", "/Volumes", "/Users").
bool is_climb_barrier(std::string_view parent);

// Whether the path lies inside a folder named "backups" (any case) whose parent is "data".
bool is_inside_job_backups(const std::string& path);

// Adds the entry-budget and time-budget notes when reached; returns the truncated flag.
bool check_search_budgets(SearchBudget& budget);
// Sets the noted flag and keeps the note unless an equal text is there.
void add_search_note(SearchBudget& budget, const std::string& note);

struct DirEntry {
  std::string name;
  std::string path;
  enum class Kind { unknown, folder, regular, link, other } kind = Kind::unknown;  // links not followed
};

// A folder listing that may still read `allowance` entries ("." and ".." are not entries).
struct LimitedDirReader {
  LimitedDirReader(const std::string& folder, uint64_t allowance);
  ~LimitedDirReader();
  LimitedDirReader(const LimitedDirReader&) = delete;
  LimitedDirReader& operator=(const LimitedDirReader&) = delete;
  bool opened() const { return dir != nullptr; }
  void close();

  std::string folder;
  DIR* dir = nullptr;
  uint64_t allowance = 0;
};

// The next entry while allowance remains (each call uses one unit); none when the folder is
// exhausted or the allowance used up, which closes the listing.
std::optional<DirEntry> next_limited_entry(LimitedDirReader& reader);

}  // namespace vl
