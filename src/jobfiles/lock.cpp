/*
 * Serialises writers of one job folder in two stages: an in-process registry of job keys, then a
 * kernel lock on a file in that folder. acquire_portable_lock passes both stages, writes an owner
 * record into the locked file and returns a guard whose destructor undoes both. The registry key
 * is taken before the file is opened, so each failure after that point has to unregister it. The
 * kernel lock decides who holds the job; the owner record serves to describe the holder to those
 * who time out. The durable-write helpers flush a file before its rename and the folder after it.
 */
#include "jobfiles/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "jobfiles/strict_json.h"
#include "core/unicode_text.h"
#include "jobfiles/worker_client.h"
#include "platform/platform.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/result.h"
#include "base/utf8.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;
// The limit applies to each stage separately, so an acquisition can wait about 20 seconds in
// total. Clock is steady, so changes to the system time neither shorten nor stretch the wait.
constexpr auto kStageWait = std::chrono::seconds(10);
// Ten minutes. This changes the wording of the timeout message and never breaks a lock.
constexpr uint64_t kStaleAfterMs = 600000;

// Threads of this process that hold or are acquiring a job, by job key.
struct LockRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> keys;
};

LockRegistry& lock_registry() {
  // Never destroyed: a background writer (the export worker) can still hold a job lock while
  // the process exits.
  static LockRegistry* r = new LockRegistry;
  return *r;
}

// All waiters share one condition variable whatever key they wait for, so every one is woken to
// check its own key; waking a single thread could pick one that waits for another job.
void unregister(const std::string& key) {
  LockRegistry& r = lock_registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.keys.erase(key);
  }
  r.released.notify_all();
}

// Builds the holder's description for the timeout message. A process id can be probed on its own
// machine only, so an owner on another host counts as alive and is judged by age alone. With no
// heartbeat the start time stands in, and a time in the future gives age 0. An age of 700000 ms is
// above 600000 and reads as stale.
std::string describe_owner(const std::string& lock_path) {
  auto bytes = read_job_file_via_worker(lock_path);
  if (!bytes.ok()) return "owner metadata unavailable";
  auto owner = parse_lock_owner(*bytes);
  if (!owner.ok()) return "owner metadata unavailable";
  bool same_host = owner->host == local_host_name();
  bool alive = same_host ? process_alive(owner->pid) : true;
  uint64_t since = owner->heartbeat_unix_ms != 0 ? owner->heartbeat_unix_ms : owner->started_unix_ms;
  uint64_t now = unix_ms_now();
  uint64_t age = now > since ? now - since : 0;
  const char* state = ((same_host && !alive) || age > kStaleAfterMs)
                          ? "stale owner metadata (kernel lock still respected)"
                          : "active writer";
  return fmt::format("{}; host {}, pid {}, since {}", state, owner->host, owner->pid, owner->started_unix_ms);
}

}  // namespace

int open_lock_file(const std::string& path, int& error) {
  error = 0;
  // Close-on-exec matters for the lock itself: a flock belongs to the open file description, so a
  // program started with an inherited copy would keep the job locked after this process closed its
  // own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool process_alive(uint64_t pid) {
  if (pid < 1 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

Result<std::string> new_transaction_id() {
  unsigned char b[16];
  // Cleared first so that a failed fill that sets no errno is reported as EIO, not as some earlier
  // error.
  errno = 0;
  if (!platform::system_entropy().fill(b, sizeof b)) {
    return err(fmt::format("Cannot create transaction identity: {}", std::strerror(errno != 0 ? errno : EIO)));
  }
  // The high four bits become 4 (0xAB turns into 0x4B) for the version, and below the top two bits
  // of byte 8 become 10 (0xFF turns into 0xBF) for the variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_text(b, sizeof b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

std::string local_host_name() {
  if (const char* env = std::getenv("HOSTNAME"); env != nullptr) {
    std::string value = utf8_lossy(env);
    if (!trim_unicode_space(value).empty()) return value;
  }
  // Zero-filled and one byte longer than the size passed on, so the text stays terminated even
  // when the system cuts the name short.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) return std::string(trim_unicode_space(utf8_lossy(buf)));
  return "unknown-host";
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status sync_directory(const std::string& folder) {
  FdGuard fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int e = fd.fd < 0 ? errno : sync_fd(fd.fd);
  if (e != 0) return err(fmt::format("Cannot sync directory {}: {}", folder, std::strerror(e)));
  return {};
}

Status fill_and_rename(int fd, const std::string& temporary, const std::string& target, const std::string& bytes,
                       std::optional<mode_t> mode) {
  FdGuard guard{fd};
  // Takes the error by value, because unlink may overwrite errno before the message is made.
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return err(std::strerror(error));
  };
  if (!write_all_fd(fd, bytes)) return fail(errno);
  // The data must be on disk before the rename; otherwise a crash could leave the target name on
  // an incomplete file.
  if (int e = sync_fd(fd); e != 0) return fail(e);
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

// Writes the bytes to a new file beside `target` (never an existing one), syncs it and renames
// it over `target`, then syncs the folder. Nothing is left behind on failure.
Status replace_file_synced(const std::string& folder, const std::string& target, const std::string& bytes) {
  static std::atomic<uint64_t> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Process id and counter keep names apart between processes and threads, as in
    // "a.json.42-0.tmp" and then "a.json.42-1.tmp". A name already taken, such as a leftover,
    // moves on to the next number for up to 16 tries; other errors end the loop at once.
    temporary = fmt::format("{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return err(std::strerror(errno));
  if (Status done = fill_and_rename(fd, temporary, target, bytes, std::nullopt); !done) return done;
  (void)sync_directory(folder);  // the rename is done; a folder that cannot be synced keeps it
  return {};
}

uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::string lock_owner_json(const LockOwner& owner) {
  nlohmann::ordered_json record;
  record["pid"] = owner.pid;
  record["host"] = owner.host;
  record["startedUnixMs"] = owner.started_unix_ms;
  record["heartbeatUnixMs"] = owner.heartbeat_unix_ms;
  record["transactionId"] = owner.transaction_id;
  // Invalid UTF-8, possible in the transaction id, is replaced in the output; the default handler
  // would throw.
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<LockOwner> parse_lock_owner(const std::string& text) {
  auto value = parse_strict_object(text);
  if (!value.ok()) return err(value.error());
  LockOwner owner;
  Status read = read_required_fields(*value, {{"pid", &owner.pid},
                                              {"host", &owner.host},
                                              {"startedUnixMs", &owner.started_unix_ms},
                                              {"heartbeatUnixMs", &owner.heartbeat_unix_ms},
                                              {"transactionId", &owner.transaction_id}});
  if (!read.ok()) return err(read.error());
  return owner;
}

PortableLockGuard::PortableLockGuard(PortableLockGuard&& other) noexcept
    : key_(std::move(other.key_)), fd_(other.fd_) {
  // A moved-from guard must be inert: its destructor stops at a negative descriptor, so the lock
  // and key are released once, by the new owner.
  other.fd_ = -1;
  other.key_.clear();
}

PortableLockGuard::~PortableLockGuard() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  unregister(key_);
  ::close(fd_);
}

Result<PortableLockGuard> acquire_portable_lock(const std::string& job_folder, const std::string& transaction_id) {
  // The canonical path makes different spellings of one folder share a key.
  const std::string key = utf8_lossy(canonical_or_given(job_folder));

  // Threads of this process, one per job.
  {
    LockRegistry& r = lock_registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    const auto start = Clock::now();
    while (r.keys.count(key) > 0) {
      auto passed = Clock::now() - start;
      if (passed >= kStageWait) return err(fmt::format("Job in use by another Velloran task; waited {}ms.", 10000));
      // Waits for the rest of the limit, for example 6 seconds after 4 have passed, then checks
      // the key again, since a wakeup may concern another job or another thread may have taken the
      // key first.
      r.released.wait_for(lock, kStageWait - passed);
    }
    r.keys.insert(key);
  }

  // The lock file: never through a link (the winner overwrites it), and only a regular file.
  const std::string lock_path = child_path(job_folder, kPortableLockName);
  int open_error = 0;
  int raw = open_lock_file(lock_path, open_error);
  if (raw < 0) {
    unregister(key);
    return err(fmt::format("Cannot open portable job lock {}: {}", lock_path, std::strerror(open_error)));
  }
  FdGuard fd(raw);

  // Other processes and machines: the kernel lock, tried every 50 ms for 10 whole seconds.
  const auto kernel_start = Clock::now();
  int last_error = 0;
  for (;;) {
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) break;
    last_error = errno;
    // An interrupted attempt is repeated at once; other failures are retried after the pause until
    // the time is up.
    if (last_error == EINTR) continue;
    if (Clock::now() - kernel_start >= kStageWait) {
      std::string description = describe_owner(lock_path);
      unregister(key);
      return err(fmt::format("Job in use by {}; waited {}ms ({}).", description, 10000, std::strerror(last_error)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Won: record this process as the owner, durably.
  LockOwner owner;
  owner.pid = static_cast<uint32_t>(::getpid());
  owner.host = local_host_name();
  owner.started_unix_ms = unix_ms_now();
  owner.heartbeat_unix_ms = owner.started_unix_ms;
  owner.transaction_id = transaction_id;
  std::string record = lock_owner_json(owner);
  int e = 0;
  // Emptied first, since a shorter record written over a longer one would leave the old tail
  // behind and make the JSON unreadable. This happens after the lock is won, so a current holder's
  // record is not touched.
  if (::ftruncate(fd.fd, 0) != 0) {
    e = errno;
  } else {
    size_t done = 0;
    while (done < record.size()) {
      ssize_t n = ::pwrite(fd.fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes is treated as EIO, as repeating it could loop forever.
      if (n <= 0) {
        e = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (e == 0) e = sync_fd(fd.fd);
  }
  if (e != 0) {
    unregister(key);
    return err(std::strerror(e));
  }
  // The lock file may have just been created, and its folder entry needs its own flush.
  if (Status synced = sync_directory(job_folder); !synced.ok()) {
    unregister(key);
    return err(synced.error());
  }
  // Ownership of the descriptor passes from the local guard to the returned one; closing it here
  // would drop the kernel lock.
  int held = fd.fd;
  fd.fd = -1;
  return PortableLockGuard(key, held);
}

}  // namespace vl
