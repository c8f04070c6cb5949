#pragma once
// The job lock: one writer per job folder across threads, processes and machines; and the
// durable-flush primitives every job-file writer shares.
#include <cstdint>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace vl {

// The job lock's file at the top of a job folder.
inline constexpr const char* kPortableLockName = ".velloran-portable.lock";

// A version-4 UUID from the system's entropy source, 36 lowercase characters.
Result<std::string> new_transaction_id();

// HOSTNAME when it is not blank, else the system's host name, else "unknown-host".
std::string local_host_name();

// Flushes a file's data and metadata to stable storage (again after interruptions). 0 or errno.
int sync_fd(int fd);
// Opens the folder read-only and flushes it: "Cannot sync directory {}: {}".
Status sync_directory(const std::string& folder);
// Writes the bytes into the open temporary `fd` (taking it over), syncs it, sets `mode` when
// given and renames it over `target`; on any failure the temporary is removed.
Status fill_and_rename(int fd, const std::string& temporary, const std::string& target, const std::string& bytes,
                       std::optional<mode_t> mode);
// Writes the bytes to a new file beside `target` (never an existing one), syncs it and renames
// it over `target`, then syncs the folder. Nothing is left behind on failure.
Status replace_file_synced(const std::string& folder, const std::string& target, const std::string& bytes);

// Wall-clock milliseconds since the Unix epoch (0 before it).
uint64_t unix_ms_now();

// Opens (creating it, 0666 before the umask) a lock file for reading and writing, never through
// a link and never blocking on a FIFO; only a regular file is kept. The descriptor, or -1 with
// the system's error in `error` (EISDIR for a folder, EINVAL for another kind of file).
int open_lock_file(const std::string& path, int& error);

// A liveness probe of a process on this machine by signal 0, only for a plain process id (0 or
// a value above INT_MAX would reach whole process groups).
bool process_alive(uint64_t pid);

// The owner record written into the lock file by the winner.
struct LockOwner {
  uint32_t pid = 0;
  std::string host;
  uint64_t started_unix_ms = 0;
  uint64_t heartbeat_unix_ms = 0;
  std::string transaction_id;
};

std::string lock_owner_json(const LockOwner& owner);
// All five keys required; a key given twice or anything after the object is an error.
Result<LockOwner> parse_lock_owner(const std::string& text);

// A held job lock; dropping it releases the lock.
class PortableLockGuard {
 public:
  PortableLockGuard(PortableLockGuard&& other) noexcept;
  PortableLockGuard& operator=(PortableLockGuard&&) = delete;
  PortableLockGuard(const PortableLockGuard&) = delete;
  ~PortableLockGuard();

 private:
  friend Result<PortableLockGuard> acquire_portable_lock(const std::string&, const std::string&);
  PortableLockGuard(std::string key, int fd) : key_(std::move(key)), fd_(fd) {}
  std::string key_;
  int fd_ = -1;
};

// Takes the job lock (threads of this process first, then the lock file's kernel lock), each
// stage waiting at most 10 seconds, and records this process as the owner.
Result<PortableLockGuard> acquire_portable_lock(const std::string& job_folder, const std::string& transaction_id);

}  // namespace vl
