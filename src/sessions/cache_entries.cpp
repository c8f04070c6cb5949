#include "sessions/cache_entries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "core/originals_types.h"
#include "core/paths.h"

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
  const uint64_t bytes = directory_size(path);
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return uint64_t{0};
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return err(std::string(std::strerror(errno)));
  if (S_ISLNK(own.st_mode)) return err(fmt::format("Refusing to clear linked cache {}.", path));
  if (!S_ISDIR(own.st_mode)) return err(fmt::format("Could not clear {}: {}", path, std::strerror(ENOTDIR)));
  std::error_code ec;
  // remove_all removes links inside the tree as links; it never follows them.
  std::filesystem::remove_all(path, ec);
  if (ec) return err(fmt::format("Could not clear {}: {}", path, ec.message()));
  return bytes;
}

void forget_job_originals_state(OriginalsRuntime& originals, const std::string& job_folder) {
  for (auto it = originals.job_stores.begin(); it != originals.job_stores.end();) {
    if (same_path(it->first, job_folder)) {
      it = originals.job_stores.erase(it);
    } else {
      ++it;
    }
  }
  originals.seen_files.clear();
  const std::string decisions = child_path(job_folder, kDecisionsFile);
  if (originals.answers_file && (*originals.answers_file == decisions || same_path(*originals.answers_file, decisions))) {
    originals.answers_file.reset();
    originals.folder_answers.clear();
  }
}

}  // namespace vl
