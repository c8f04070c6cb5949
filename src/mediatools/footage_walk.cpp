#include "mediatools/footage_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/classify.h"
#include "mediatools/job_guards.h"
#include "core/paths.h"

namespace vl {

namespace {

struct Walk {
  const std::string& dropped;
  const std::string& prefix;
  std::vector<FootageFile>& list;
  std::set<std::string> visited;  // canonical paths of the folders walked or queued
};

// Marks a folder as walked; false when it was already (a link cycle or a second link to it).
bool first_visit(Walk& walk, const std::string& folder) {
  auto canonical = canonical_path(folder);
  return walk.visited.insert(canonical ? *canonical : folder).second;
}

Status walk_folder(Walk& walk, const std::string& current) {
  DIR* dir = ::opendir(current.c_str());
  if (dir == nullptr) {
    if (same_path(current, walk.dropped)) return err(fmt::format("Cannot read {}: {}", current, std::strerror(errno)));
    return {};
  }
  Status result;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    const std::string name = utf8_lossy(raw_name);
    if (name.empty() || name[0] == '.') continue;
    const std::string path = child_path(current, raw_name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (ascii_lower(name) == "velloran output" || inspect_job_folder(path) || !first_visit(walk, path)) continue;
      result = walk_folder(walk, path);
      if (!result) break;
    } else if (S_ISREG(st.st_mode) && is_supported_video_file(path)) {
      // Only regular files: a FIFO or device with a video name would stall whoever opens it.
      std::string relative = path_below(current, walk.dropped).value_or("");
      walk.list.push_back({path, child_path(walk.prefix, relative)});
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Status collect_footage_files(const std::string& dropped, const std::string& current, const std::string& prefix,
                             std::vector<FootageFile>& list) {
  Walk walk{dropped, prefix, list, {}};
  first_visit(walk, dropped);
  first_visit(walk, current);
  return walk_folder(walk, current);
}

}  // namespace vl
