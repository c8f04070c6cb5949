/*
 * Decides where a search for sources may look and when it must stop. The plan is either the one
 * root the caller gives, or the job folder and its ancestors up to a barrier, another job or a
 * folder that is too full. Folders are read through a reader that hands out a limited number of
 * entries. Limits and progress share one SearchBudget, which the caller passes back in for
 * checking and which collects the notes.
 */
#include "jobfiles/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>

#include "jobfiles/cloud.h"
#include "jobfiles/lock.h"
#include "core/paths.h"

namespace vl {

namespace {

DirEntry::Kind kind_of(unsigned char type) {
  switch (type) {
    case DT_DIR: return DirEntry::Kind::folder;
    case DT_REG: return DirEntry::Kind::regular;
    case DT_LNK: return DirEntry::Kind::link;
    case DT_UNKNOWN: return DirEntry::Kind::unknown;
    default: return DirEntry::Kind::other;
  }
}

DirEntry::Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return DirEntry::Kind::folder;
  if (S_ISREG(mode)) return DirEntry::Kind::regular;
  if (S_ISLNK(mode)) return DirEntry::Kind::link;
  return DirEntry::Kind::other;
}

// A sibling folder that belongs to another job: it holds a session, the job lock, or (among its
// first 4,096 entries) a moments manifest.
bool is_other_job(const std::string& folder) {
  // The two path lookups come before the listing because they are cheaper.
  if (stat_exists(child_path(folder, "data/session.json")) || stat_exists(child_path(folder, kPortableLockName))) {
    return true;
  }
  LimitedDirReader reader(folder, kSiblingScanLimit);
  while (auto entry = next_limited_entry(reader)) {
    if (entry->kind == DirEntry::Kind::regular && lower_extension(entry->name) == "vlmoments") return true;
  }
  return false;
}

enum class ParentVerdict { accept, stop };

ParentVerdict judge_parent(const std::string& parent, const std::string& came_from) {
  // One entry beyond the limit, so that too many can be told from just enough. With a limit of
  // 4,096, the 4,097th entry raises seen past it and stops the climb; without the extra one, the
  // folder would seem fully checked.
  LimitedDirReader reader(parent, kSiblingScanLimit + 1);
  if (!reader.opened()) return ParentVerdict::accept;  // unlistable: taken without checks
  uint64_t seen = 0;
  while (auto entry = next_limited_entry(reader)) {
    if (++seen > kSiblingScanLimit) return ParentVerdict::stop;
    // The folder climbed from is skipped: it may be the job itself, whose own session file would
    // end the climb.
    if (same_path(entry->path, came_from)) continue;
    if (entry->kind != DirEntry::Kind::folder || entry->name[0] == '.') continue;
    if (is_other_job(entry->path)) return ParentVerdict::stop;
  }
  return ParentVerdict::accept;
}

}  // namespace

LimitedDirReader::LimitedDirReader(const std::string& folder_path, uint64_t limit)
    : folder(folder_path), dir(::opendir(folder_path.c_str())), allowance(limit) {}

LimitedDirReader::~LimitedDirReader() { close(); }

// May run more than once: the reader closes at its end and the destructor calls this again, which
// the null pointer makes harmless.
void LimitedDirReader::close() {
  if (dir != nullptr) ::closedir(dir);
  dir = nullptr;
}

std::optional<DirEntry> next_limited_entry(LimitedDirReader& reader) {
  while (reader.dir != nullptr && reader.allowance > 0) {
    errno = 0;
    dirent* entry = ::readdir(reader.dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    // Skipped before the allowance is charged, so a limit of 10 means ten real entries.
    if (name == "." || name == "..") continue;
    --reader.allowance;
    DirEntry out{name, child_path(reader.folder, name), kind_of(entry->d_type)};
    if (out.kind == DirEntry::Kind::unknown) {
      struct stat st {};
      // Some file systems do not report a type. Links are not followed, so a link is reported as
      // one, just as d_type would; if the call fails, the kind stays unknown.
      if (::fstatat(::dirfd(reader.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) out.kind = kind_of_mode(st.st_mode);
    }
    return out;
  }
  // Reached at the end, on a read error and when the allowance is spent. Later calls then return
  // nothing at once.
  reader.close();
  return std::nullopt;
}

// A root given by the caller gets 20 seconds, 500,000 entries and 2 GiB; a nearby search gets 5
// seconds, 100,000 entries and 256 MiB. The clock starts here, not at the first entry read.
SearchBudget search_budget_for(bool search_root_given) {
  SearchBudget budget;
  budget.time_budget = std::chrono::seconds(search_root_given ? 20 : 5);
  budget.start = std::chrono::steady_clock::now();
  budget.entry_budget = search_root_given ? 500000 : 100000;
  budget.sampled_byte_budget = search_root_given ? 2147483648ULL : 268435456ULL;
  return budget;
}

bool is_climb_barrier(std::string_view parent) {
  return parent == "/" || parent == "/Volumes" || parent == "/Users";
}

SearchPlan choose_search_roots(const std::string& job_folder, const std::optional<std::string>& search_root) {
  SearchPlan plan;
  if (search_root) {
    plan.roots.push_back({*search_root, kRelinkRootDepth});
    plan.directory_budget = kRelinkDirectoryBudget;
    return plan;
  }
  plan.directory_budget = kNearbyDirectoryBudget;
  plan.roots.push_back({job_folder, kNearbyRootDepth});
  std::string current = job_folder;
  // From /Volumes/Disk/Jobs/A the climb can add /Volumes/Disk/Jobs and /Volumes/Disk, then ends at
  // the barrier /Volumes. A stop verdict or kMaxAncestorRoots may end it sooner.
  for (int climbed = 0; climbed < kMaxAncestorRoots; ++climbed) {
    auto parent = parent_path(current);
    if (!parent || parent->empty() || is_climb_barrier(*parent)) break;
    if (judge_parent(*parent, current) == ParentVerdict::stop) break;
    plan.roots.push_back({*parent, kNearbyRootDepth});
    current = *parent;
  }
  return plan;
}

bool is_inside_job_backups(const std::string& path) {
  auto parts = path_components(path);
  // Compares neighbouring components from the end: a/data/backups/x matches, a/data/old/backups
  // does not. The index stops at 1, so i - 1 stays in range.
  for (size_t i = parts.size(); i-- > 1;) {
    if (parts[i - 1] == "/") break;
    if (normalize_path_text(std::string(parts[i])) == "backups" &&
        normalize_path_text(std::string(parts[i - 1])) == "data") {
      return true;
    }
  }
  return false;
}

void add_search_note(SearchBudget& budget, const std::string& note) {
  budget.noted = true;
  // The budget check can repeat the same message on each call, so a note is stored once.
  if (std::find(budget.notes.begin(), budget.notes.end(), note) == budget.notes.end()) budget.notes.push_back(note);
}

bool check_search_budgets(SearchBudget& budget) {
  if (budget.entries_scanned >= budget.entry_budget) {
    add_search_note(budget, fmt::format("search entry budget reached ({})", budget.entry_budget));
    budget.truncated = true;
  }
  // Without a start time no time limit applies. Both limits are tested, so both notes can appear,
  // and truncated is never cleared here: once set, later calls keep returning true.
  if (budget.start) {
    auto elapsed = std::chrono::steady_clock::now() - *budget.start;
    if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
    if (elapsed >= budget.time_budget) {
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(budget.time_budget).count();
      add_search_note(budget, fmt::format("search time budget reached ({}s)", whole));
      budget.truncated = true;
    }
  }
  return budget.truncated;
}

}  // namespace vl
