/*
 * Describes media files as candidate originals, grades an analysed proxy against such candidates,
 * and files the resulting row in a store. Building a record reads the timecode and reel from
 * sidecars beside the file, found through a listing cache so that many originals in one folder
 * cost a single directory scan. Grading tries the kinds of evidence from strongest to weakest and
 * stops at the first that selects a candidate. The row it returns carries the confidence by which
 * the last step decides whether a link is set, removed or left alone.
 */
#include "originals/candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/unicode_text.h"
#include "base/files.h"
#include "base/utf8.h"
#include "originals/raw_names.h"
#include "core/paths.h"
#include "core/time_text.h"

namespace vl {

namespace {

constexpr size_t kSidecarReadCap = 2097152;  // 2 MiB

// At most the first `cap` bytes of a regular file; a read error keeps what was read. None when
// it cannot be opened or is not a regular file.
std::optional<std::string> read_sidecar(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has a sidecar's name. The type is
  // then checked on the open descriptor, so the check and the read concern the same file.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  std::string bytes(kSidecarReadCap, '\0');
  size_t have = 0;
  while (have < kSidecarReadCap) {
    ssize_t n = ::read(fd.fd, bytes.data() + have, kSidecarReadCap - have);
    // An interrupted read is retried. End of file or another error ends the loop with the bytes
    // gathered so far, and the resize below cuts the buffer to them.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

bool is_sidecar_extension(std::string_view name) {
  auto ext = name_extension(name);
  if (!ext) return false;
  std::string lower = ascii_lower(*ext);
  return lower == "xmp" || lower == "xml" || lower == "rmd";
}

// The last component, lower-cased; empty when it is not a plain name.
std::string lower_file_name(std::string_view path) {
  auto name = file_name_of(path);
  return name ? full_lowercase(*name) : std::string();
}

MatchRow unmatched_row(const std::string& analysed_path) {
  MatchRow row;
  row.analysed_path = analysed_path;
  row.matched_by = "unmatched";
  row.confidence = "unmatched";
  return row;
}

}  // namespace

// The map entry is made before the folder is opened, so a folder that cannot be opened is
// remembered as empty and not tried again. The returned reference stays valid while other folders
// are added, because map nodes do not move, but not beyond the life of this object.
const std::vector<std::string>& FolderListings::sidecars(const std::string& folder, const std::string& stem) {
  static const std::vector<std::string> kNone;
  auto [it, fresh] = listed_.try_emplace(folder);
  if (fresh) {
    ++listings_made_;
    if (DIR* dir = ::opendir(folder.c_str())) {
      for (size_t examined = 0; examined < kEntryLimit;) {
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Counts every entry except the two dot entries, not just sidecars, so a sidecar listed
        // after the limit is not found.
        ++examined;
        // "A001.XMP" is filed under "a001", so callers must pass a stem lower-cased the same way,
        // as build_original_record does.
        if (is_sidecar_extension(name)) it->second[lower_file_stem(name)].emplace_back(name);
      }
      ::closedir(dir);
    }
  }
  auto found = it->second.find(stem);
  return found == it->second.end() ? kNone : found->second;
}

Original build_original_record(const std::string& path, const std::string& format, FolderListings& listings) {
  Original record;
  record.path = utf8_lossy(path);
  record.stem = lower_file_stem(path);
  auto parent = parent_path(path);
  record.folder = parent ? utf8_lossy(*parent) : std::string();
  struct stat st {};
  record.size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  record.format = format;
  if (!parent) return record;
  // A bare file name has an empty parent, which opendir would reject, so the current folder is
  // listed in its place.
  for (const std::string& name : listings.sidecars(parent->empty() ? std::string(".") : *parent, record.stem)) {
    const std::string sidecar = child_path(*parent, name);
    // Set before the read, so a sidecar that cannot be opened still counts as present.
    record.sidecar_present = true;
    record.sidecar_path = utf8_lossy(sidecar);
    auto bytes = read_sidecar(sidecar);
    if (!bytes) continue;
    OriginSignals signals;
    parse_xmp_sidecar(utf8_lossy(*bytes), signals);
    if (!signals.timecode.empty()) record.timecode = signals.timecode;
    if (!signals.reel.empty()) record.reel = signals.reel;
  }
  return record;
}

Original build_original_record(const std::string& path, const std::string& format) {
  FolderListings listings;
  return build_original_record(path, format, listings);
}

// Adds the steps up to the deepest shared folder and down again. For /job/proxy/a.mov and
// /job/raw, two components each with one shared give 2 + 2 - 2 = 2.
uint64_t folder_distance(std::string_view path, std::string_view folder) {
  auto parent = parent_path(path);
  const std::string from = parent ? *parent : std::string(path);
  auto a = path_components(from);
  auto b = path_components(folder);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  return a.size() + b.size() - 2 * common;
}

MatchRow rank_original_candidates(const std::string& analysed_path, const OriginSignals& signals,
                                  const std::vector<Original>& candidates, std::string_view proxy_suffix,
                                  bool proxy_like) {
  // The analysed file itself is left out, so it cannot be matched as its own original. The
  // pointers refer into `candidates`; the row takes copies of the paths.
  std::vector<const Original*> a;
  for (const Original& c : candidates) {
    if (!same_path(c.path, analysed_path)) a.push_back(&c);
  }
  auto select = [&](auto&& keep) {
    std::vector<const Original*> out;
    for (const Original* c : a) {
      if (keep(*c)) out.push_back(c);
    }
    return out;
  };

  std::string signal;
  std::vector<const Original*> list;
  auto by_origin = select([&](const Original& c) {
    const std::string name = lower_file_name(c.path);
    return !name.empty() && std::find(signals.origins.begin(), signals.origins.end(), name) != signals.origins.end();
  });
  if (!by_origin.empty()) {
    signal = "xmp-origin";
    list = std::move(by_origin);
  } else if (!signals.origins.empty()) {
    // Metadata that names originals is decisive: when none of them is a candidate, the weaker
    // evidence below is not tried.
    return unmatched_row(analysed_path);
  } else {
    std::vector<const Original*> by_timecode;
    // Both values must be present; otherwise candidates that lack them too would match on empty
    // strings.
    if (!a.empty() && !signals.timecode.empty() && !signals.reel.empty()) {
      by_timecode = select([&](const Original& c) { return c.timecode == signals.timecode && c.reel == signals.reel; });
    }
    const std::string stem = strip_proxy_suffix(analysed_path, proxy_suffix);
    if (!by_timecode.empty()) {
      signal = "timecode-reel";
      list = std::move(by_timecode);
    } else if (auto by_stem = select([&](const Original& c) { return c.stem == stem; }); !by_stem.empty()) {
      signal = "stem";
      list = std::move(by_stem);
    } else if (!proxy_like || a.empty()) {
      return unmatched_row(analysed_path);
    } else {
      uint64_t nearest = UINT64_MAX;
      for (const Original* c : a) nearest = std::min(nearest, folder_distance(analysed_path, c->folder));
      // A sibling folder is the farthest that counts: for a proxy in /job/proxy, /job/raw is 2
      // steps away and qualifies, while /job/raw/day1 is 3 and does not.
      if (nearest > 2) return unmatched_row(analysed_path);
      signal = "folder";
      list = select([&](const Original& c) { return folder_distance(analysed_path, c.folder) == nearest; });
    }
  }

  // The nearest folder comes first and the path breaks ties, so the chosen original does not
  // depend on the order of the candidates.
  std::stable_sort(list.begin(), list.end(), [&](const Original* x, const Original* y) {
    uint64_t dx = folder_distance(analysed_path, x->folder);
    uint64_t dy = folder_distance(analysed_path, y->folder);
    if (dx != dy) return dx < dy;
    return x->path < y->path;
  });
  MatchRow row;
  row.analysed_path = analysed_path;
  row.original_path = list.front()->path;
  row.matched_by = signal;
  // More than one candidate is ambiguous even on strong evidence. The row still names the first as
  // its original.
  if (list.size() > 1) row.confidence = "ambiguous";
  else row.confidence = (signal == "xmp-origin" || signal == "timecode-reel") ? "confirmed" : "probable";
  for (const Original* c : list) row.candidates.push_back(c->path);
  row.sidecar_present = list.front()->sidecar_present;
  return row;
}

void record_match_row(OriginalsStore& store, const MatchRow& row) {
  if (auto known = store.reviews.find(row.analysed_path); known != store.reviews.end() && known->second.reviewed) return;
  // Tested before original_path, because an ambiguous row has one too and would otherwise be
  // linked.
  if (row.confidence == "ambiguous") {
    store.links.erase(row.analysed_path);
  } else if (row.original_path) {
    store.links[row.analysed_path] = Link{*row.original_path, row.matched_by, rfc3339_now(), row.confidence};
  }
  store.reviews[row.analysed_path] = row;
}

}  // namespace vl
