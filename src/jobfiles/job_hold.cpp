#include "jobfiles/job_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "jobfiles/cloud.h"
#include "jobfiles/lock.h"
#include "media/tools.h"

namespace vl {

namespace {

// This process's holds by job key. An entry whose hold has expired is one being released: its
// descriptor (and with it the kernel lock) is closed under the mutex, and a new hold of the same
// job waits for that, or it would find its own instance's lock in the way.
struct HoldRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::weak_ptr<JobHold>> holds;
};

HoldRegistry& hold_registry() {
  static HoldRegistry* r = new HoldRegistry;  // never destroyed: holds may outlive static teardown
  return *r;
}

struct HolderRecord {
  uint64_t pid = 0;
  std::string host;
};

// The holder's record as far as it can be read; none while it is being written or when unreadable.
std::optional<HolderRecord> read_record(int fd) {
  char buf[4096];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto value = parse_json_or_discarded(std::string(buf, static_cast<size_t>(n)));
  if (!value.is_object()) return std::nullopt;
  auto pid = value.find("pid");
  auto host = value.find("host");
  if (pid == value.end() || !pid->is_number_unsigned() || host == value.end() || !host->is_string()) return std::nullopt;
  return HolderRecord{pid->get<uint64_t>(), host->get<std::string>()};
}

std::string held_elsewhere(const std::string& folder, const std::optional<HolderRecord>& holder) {
  if (!holder) return fmt::format("Another Velloran holds the job {}; close it there first.", folder);
  return fmt::format("Another Velloran (host {}, pid {}) holds the job {}; close it there first.", utf8_lossy(holder->host),
                     holder->pid, folder);
}

// The refusal naming a live holder on this machine that only the record of the hold file tells
// (a file system without locks); none otherwise.
std::optional<std::string> live_local_holder(const std::string& folder, int fd) {
  auto holder = read_record(fd);
  if (holder && holder->host == local_host_name() && holder->pid != static_cast<uint64_t>(::getpid()) &&
      process_alive(holder->pid)) {
    return held_elsewhere(folder, holder);
  }
  return std::nullopt;
}

void write_record(int fd) {
  nlohmann::ordered_json record;
  record["pid"] = static_cast<uint64_t>(::getpid());
  record["host"] = local_host_name();
  record["startedUnixMs"] = unix_ms_now();
  const std::string text = record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The record only names the holder for a refusal: a full disk that keeps it out does not stop
  // the hold itself.
  if (::ftruncate(fd, 0) != 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  (void)sync_fd(fd);
}

}  // namespace

JobHold::~JobHold() {
  HoldRegistry& r = hold_registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (fd_ >= 0) ::close(fd_);  // drops the kernel lock; the record stays for the next holder
    auto it = r.holds.find(key_);
    if (it != r.holds.end() && it->second.expired()) r.holds.erase(it);
  }
  r.released.notify_all();
}

Result<std::shared_ptr<JobHold>> hold_job(const std::string& job_folder) {
  const std::string key = canonical_or_given(job_folder);
  HoldRegistry& r = hold_registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    auto it = r.holds.find(key);
    if (it == r.holds.end()) break;
    if (auto held = it->second.lock()) return held;
    r.released.wait(lock);  // the last copy is being released right now
  }

  // A shared/cloud job is never written in place: no hold file is put there either.
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) {
    std::shared_ptr<JobHold> none(new JobHold(key, job_folder, -1));
    r.holds[key] = none;
    return none;
  }

  const std::string path = child_path(job_folder, kJobHoldName);
  int open_error = 0;
  int raw = open_lock_file(path, open_error);
  if (raw < 0) return err(fmt::format("Cannot hold the job {}: {}", job_folder, std::strerror(open_error)));
  FdGuard fd(raw);

  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int locked;
  do {
    locked = ::fcntl(fd.fd, F_OFD_SETLK, &whole);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int e = errno;
    if (e == EAGAIN || e == EACCES) return err(held_elsewhere(job_folder, read_record(fd.fd)));
    if (e != ENOLCK && e != EOPNOTSUPP && e != ENOSYS) {
      return err(fmt::format("Cannot hold the job {}: {}", job_folder, std::strerror(e)));
    }
    // No locks on this file system: only the record tells. A live holder on this machine is
    // respected; one on another machine cannot be told from a stale record and is not.
    if (auto held = live_local_holder(job_folder, fd.fd)) return err(*held);
  }
  write_record(fd.fd);
  std::shared_ptr<JobHold> hold(new JobHold(key, job_folder, fd.fd));
  fd.fd = -1;
  r.holds[key] = hold;
  return hold;
}

std::optional<std::string> job_held_elsewhere(const std::string& job_folder) {
  {
    HoldRegistry& r = hold_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.holds.find(canonical_or_given(job_folder));
    if (it != r.holds.end() && !it->second.expired()) return std::nullopt;  // ours
  }
  int raw = ::open(child_path(job_folder, kJobHoldName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  FdGuard fd(raw);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  int asked;
  do {
    asked = ::fcntl(fd.fd, F_OFD_GETLK, &probe);
  } while (asked != 0 && errno == EINTR);
  if (asked == 0) {
    if (probe.l_type == F_UNLCK) return std::nullopt;
    return held_elsewhere(job_folder, read_record(fd.fd));
  }
  // No locks on this file system: a live holder on this machine is told by its record.
  return live_local_holder(job_folder, fd.fd);
}

}  // namespace vl
