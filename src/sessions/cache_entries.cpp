#include "sessions/cache_entries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "originals/originals_types.h"

namespace vl {

uint64_t directory_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 0;
  uint64_t total = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    total += directory_size(path + "/" + name);
  }
  ::closedir(dir);
  return total;
}

Result<uint64_t> clear_cache_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return uint64_t{0};
  if (S_ISLNK(st.st_mode)) return err(fmt::format("Refusing to clear linked cache {}.", path));
  uint64_t bytes = directory_size(path);
  std::error_code ec;
  // remove_all removes links inside the tree as links; it never follows them.
  std::filesystem::remove_all(path, ec);
  if (ec) return err(fmt::format("Could not clear {}: {}", path, ec.message()));
  return bytes;
}

void clear_analysis_cache_keep_decisions(OriginalsRuntime& originals, const std::string& job_folder) {
  originals.job_stores.erase(job_folder);
}

}  // namespace vl
