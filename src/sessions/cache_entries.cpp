/*
 * Measures and deletes cache folders without following links below the folder the caller names.
 * Deletion works through open folder descriptors: the parent is opened first, then each entry is
 * examined, opened and removed relative to it, so swapping a path component for a link midway does
 * not redirect the work. Both ways of clearing meet in one routine that refuses a link, measures,
 * then removes. The last function touches no file; it drops the in-memory originals records that
 * belong to a job.
 */
#include "sessions/cache_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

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
    // A folder that cannot be opened adds 0, so the total can be too low but the measuring never
    // fails.
    total += directory_size(path + "/" + name);
  }
  ::closedir(dir);
  return total;
}

namespace {

// Closes a descriptor when it goes out of scope.
struct OpenFolder {
  int fd = -1;
  explicit OpenFolder(int f) : fd(f) {}
  // A copy would close the same descriptor twice, perhaps after the number had been reused.
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// O_NOFOLLOW and O_DIRECTORY make the open itself fail if the entry became a link or a file after
// it was examined.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entry names of an open folder (without "." and "..").
std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  // Opening "." again gives a separate descriptor with its own read position; closedir closes that
  // one and the caller's folder stays open.
  int copy = ::openat(folder, ".", kFolderFlags);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// directory_size for an entry of an open folder.
uint64_t size_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  // One descriptor stays open per nesting level while the recursion is below it.
  OpenFolder inner(::openat(folder, name.c_str(), kFolderFlags));
  if (inner.fd < 0) return 0;
  uint64_t total = 0;
  for (const auto& child : entry_names(inner.fd)) total += size_at(inner.fd, child);
  return total;
}

// Removes an entry of an open folder and everything under it; links are removed as links and a
// folder is entered only through its opened descriptor. Answers 0 or the first error number.
int remove_at(int folder, const std::string& name) {
  struct stat st {};
  // An entry that is already gone counts as removed, here and at both unlinks, so a parallel
  // deletion is no error.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  {
    OpenFolder inner(::openat(folder, name.c_str(), kFolderFlags));
    if (inner.fd < 0) return errno;
    // The names are collected before the first removal, so the folder is not changed while it is
    // being read.
    for (const auto& child : entry_names(inner.fd)) {
      if (int error = remove_at(inner.fd, child); error != 0) return error;
    }
  }
  // Removes only an empty folder: a file added after the names were listed makes this fail, and
  // that error is reported.
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// clear_cache_entry for an entry of an open folder; `shown` is its path for messages.
Result<uint64_t> clear_entry_at(int folder, const std::string& name, const std::string& shown) {
  struct stat followed {};
  // This call follows links, so a link to nothing answers 0 here, before the refusal of links
  // below.
  if (::fstatat(folder, name.c_str(), &followed, 0) != 0) return uint64_t{0};
  struct stat own {};
  if (::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return err(std::string(std::strerror(errno)));
  if (S_ISLNK(own.st_mode)) return err(fmt::format("Refusing to clear linked cache {}.", shown));
  if (!S_ISDIR(own.st_mode)) return err(fmt::format("Could not clear {}: {}", shown, std::strerror(ENOTDIR)));
  // Measured first, since nothing is left to measure afterwards.
  const uint64_t bytes = size_at(folder, name);
  if (int error = remove_at(folder, name); error != 0) {
    return err(fmt::format("Could not clear {}: {}", shown, std::strerror(error)));
  }
  return bytes;
}

}  // namespace

Result<uint64_t> clear_cache_entry(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A trailing slash leaves an empty name and is refused; "." and ".." would name the parent
  // itself or a folder above it.
  if (name.empty() || name == "." || name == "..") return err(fmt::format("Could not clear {}: {}", path, std::strerror(EINVAL)));
  // The caller names the parent folder itself; only the entry is never followed.
  OpenFolder folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return uint64_t{0};
  return clear_entry_at(folder.fd, name, path);
}

Result<uint64_t> with_job_data_folder(const std::string& job_folder,
                                      const std::function<Result<uint64_t>(int data_folder)>& work) {
  // The job folder may itself be reached through a link; the refusal starts at "data".
  OpenFolder job(::open(job_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (job.fd < 0) return uint64_t{0};
  struct stat own {};
  if (::fstatat(job.fd, "data", &own, AT_SYMLINK_NOFOLLOW) != 0) return uint64_t{0};
  if (S_ISLNK(own.st_mode)) return err(fmt::format("Refusing to clear linked cache {}.", child_path(job_folder, "data")));
  if (!S_ISDIR(own.st_mode)) return uint64_t{0};
  OpenFolder data(::openat(job.fd, "data", kFolderFlags));
  if (data.fd < 0) {
    // The folder can vanish between the check and the open; that answers 0, like a folder that was
    // never there.
    if (errno == ENOENT) return uint64_t{0};
    return err(fmt::format("Could not clear {}: {}", child_path(job_folder, "data"), std::strerror(errno)));
  }
  // The descriptor is closed when this returns, so the callback must neither keep nor close it.
  return work(data.fd);
}

Result<uint64_t> clear_job_cache_entry(const std::string& job_folder, const std::string& name) {
  return with_job_data_folder(job_folder, [&](int data) {
    return clear_entry_at(data, name, child_path(job_folder, "data/" + name));
  });
}

void forget_job_originals_state(OriginalsRuntime& originals, const std::string& job_folder) {
  // Keys are compared with same_path instead of looked up, so every entry is visited and more than
  // one may go; erase hands back the next valid iterator.
  for (auto it = originals.job_stores.begin(); it != originals.job_stores.end();) {
    if (same_path(it->first, job_folder)) {
      it = originals.job_stores.erase(it);
    } else {
      ++it;
    }
  }
  originals.seen_files.clear();
  const std::string decisions = child_path(job_folder, kDecisionsFile);
  // The file name and the answers loaded from it are dropped together, and only when they belong
  // to this job.
  if (originals.answers_file && (*originals.answers_file == decisions || same_path(*originals.answers_file, decisions))) {
    originals.answers_file.reset();
    originals.folder_answers.clear();
  }
}

}  // namespace vl
