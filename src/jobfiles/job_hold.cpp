#include "jobfiles/job_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "jobfiles/cloud.h"
#include "jobfiles/job_place.h"
#include "jobfiles/lock.h"
#include "jobfiles/set_aside.h"
#include "base/files.h"
#include "base/result.h"
#include "base/utf8.h"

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

bool same_file(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// The whole-file write lock another open file holds on the descriptor's file, if any.
bool locked_elsewhere(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int asked;
  do {
    asked = ::fcntl(fd, F_OFD_GETLK, &whole);
  } while (asked != 0 && errno == EINTR);
  return asked == 0 && whole.l_type != F_UNLCK;
}

// A hold file this user may not write can still be another user's live hold: it keeps this
// instance out (naming the holder when the record can be read) instead of being set aside.
std::optional<std::string> live_holder_of_unwritable(const std::string& job_folder, const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !locked_elsewhere(fd.fd)) return std::nullopt;
  return held_elsewhere(job_folder, read_record(fd.fd));
}

// What stands at the hold file's place and keeps it from being one, as a short clause; none when
// the open failed for a reason of the place itself (a missing folder, a full disk, …).
std::optional<std::string> hold_file_damage(const std::string& path, int open_error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (auto damage = not_a_file_damage(path, st)) return damage;
  if (open_error == EACCES || open_error == EPERM) return fmt::format("it cannot be opened: {}", std::strerror(open_error));
  return std::nullopt;
}

// Sets the damaged hold file aside and tells of it in one sentence; the sentence is empty when
// another instance mended it meanwhile. The job lock is taken for it where it can be, so two
// instances mending at once never move each other's new hold file; the entry is set aside only
// while it is still the one found damaged.
Result<std::string> set_hold_file_aside(const std::string& job_folder, const std::string& path,
                                        const std::string& damage) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::string();
  std::optional<PortableLockGuard> lock;
  if (auto tx = new_transaction_id()) {
    if (auto taken = acquire_portable_lock(job_folder, *tx)) lock.emplace(std::move(*taken));
  }
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !same_file(now, seen.st_dev, seen.st_ino)) return std::string();
  auto aside = set_damaged_file_aside(path, damaged_stamp());
  if (!aside) return err(fmt::format("Cannot set the damaged {} aside: {}", kJobHoldName, aside.error()));
  (void)sync_directory(job_folder);
  const std::string note = fmt::format("{} was damaged ({}); it was kept as {} and a new hold file was made.",
                                       kJobHoldName, damage, file_name_of(*aside).value_or(*aside));
  std::fprintf(stderr, "Velloran: %s: %s\n", utf8_lossy(job_folder).c_str(), note.c_str());
  return note;
}

}  // namespace

JobHold::JobHold(std::string key, std::string folder, int fd) : key_(std::move(key)), folder_(std::move(folder)), fd_(fd) {
  struct stat st {};
  if ((folder_known_ = ::stat(folder_.c_str(), &st) == 0)) {
    folder_dev_ = st.st_dev;
    folder_ino_ = st.st_ino;
  }
  if ((known_ = fd_ >= 0 && ::fstat(fd_, &st) == 0)) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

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

bool JobHold::in_place() const {
  if (!folder_known_) return true;
  struct stat st {};
  return ::stat(folder_.c_str(), &st) == 0 && same_file(st, folder_dev_, folder_ino_);
}

std::string moved_job_refusal(const std::string& job_folder) {
  return fmt::format(
      "The job folder {} was moved or removed while Velloran worked in it, so nothing more is written at its old "
      "place; open the job where it is now.",
      utf8_lossy(job_folder));
}

bool held_job_moved(const std::string& job_folder) {
  const std::string key = canonical_or_given(job_folder);
  // Copies taken under the registry's lock are let go after it: the last copy's release takes
  // that lock itself.
  std::vector<std::pair<std::string, std::shared_ptr<JobHold>>> held;
  {
    HoldRegistry& r = hold_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [other_key, weak] : r.holds) {
      if (auto other = weak.lock()) held.emplace_back(other_key, std::move(other));
    }
  }
  for (const auto& [other_key, hold] : held) {
    if ((other_key == key || same_path(hold->folder(), job_folder)) && !hold->in_place()) return true;
  }
  return false;
}

Result<std::shared_ptr<JobHold>> hold_job(const std::string& job_folder) {
  const std::string key = canonical_or_given(job_folder);
  HoldRegistry& r = hold_registry();
  // Other holds looked at under the lock, let go after it (a last copy's release takes the lock).
  std::vector<std::shared_ptr<JobHold>> looked_at;
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    auto it = r.holds.find(key);
    if (it == r.holds.end()) break;
    if (auto held = it->second.lock()) {
      // A held folder that moved away is never written at its old place again.
      if (!held->in_place()) {
        looked_at.push_back(std::move(held));
        return err(moved_job_refusal(job_folder));
      }
      return held;
    }
    r.released.wait(lock);  // the last copy is being released right now
  }

  // A shared/cloud job is never written in place: no hold file is put there either.
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) {
    std::shared_ptr<JobHold> none(new JobHold(key, job_folder, -1));
    r.holds[key] = none;
    return none;
  }
  if (Status place = check_job_place(job_folder); !place) return err(place.error());

  const std::string path = child_path(job_folder, kJobHoldName);
  int open_error = 0;
  int raw = open_lock_file(path, open_error);
  std::string repaired;
  if (raw < 0) {
    if (open_error == EACCES || open_error == EPERM) {
      if (auto held = live_holder_of_unwritable(job_folder, path)) return err(*held);
    }
    if (auto damage = hold_file_damage(path, open_error)) {
      auto note = set_hold_file_aside(job_folder, path, *damage);
      if (!note) return err(note.error());
      repaired = std::move(*note);
      raw = open_lock_file(path, open_error);
    }
  }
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
    if (e == EAGAIN || e == EACCES) {
      // The lock may be this instance's own, taken through another path of the same folder (one
      // that was moved here while it was held): the job is shared with that hold.
      struct stat st {};
      if (::fstat(fd.fd, &st) == 0) {
        for (const auto& [other_key, weak] : r.holds) {
          auto other = weak.lock();
          if (!other) continue;
          looked_at.push_back(other);
          if (!other->known_ || !same_file(st, other->dev_, other->ino_)) continue;
          const int shared = ::fcntl(other->fd_, F_DUPFD_CLOEXEC, 0);
          if (shared < 0) break;
          std::shared_ptr<JobHold> hold(new JobHold(key, job_folder, shared));
          r.holds[key] = hold;
          return hold;
        }
      }
      return err(held_elsewhere(job_folder, read_record(fd.fd)));
    }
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
  hold->repair_note_ = std::move(repaired);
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
  FdGuard fd(::open(child_path(job_folder, kJobHoldName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;  // no hold file: no holder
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
