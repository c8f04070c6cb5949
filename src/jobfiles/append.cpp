#include "jobfiles/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "jobfiles/cloud.h"
#include "jobfiles/disk_room.h"
#include "jobfiles/lock.h"
#include "jobfiles/relink_rewrite.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/result.h"

namespace vl {

Status append_job_line(const std::string& job_folder, const std::string& path, const std::string& bytes) {
  JobRelinkState state = job_relink_state(job_folder);
  const bool portable = portable_paths_enabled();
  if (state.shared && portable) return {};
  std::string text = relink_job_content(bytes, state);

  std::optional<PortableLockGuard> guard;
  if (portable) {
    auto tx = new_transaction_id();
    if (!tx.ok()) return err(tx.error());
    auto held = acquire_portable_lock(job_folder, *tx);
    if (!held.ok()) return err(held.error());
    guard.emplace(std::move(*held));
  }

  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  // Never through a link, and only onto a regular file (a FIFO must not hold us up either).
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.fd < 0) return err(fmt::format("Cannot open append-only job file {}: {}", path, std::strerror(errno)));
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return err(fmt::format("Cannot open append-only job file {}: {}", path, "not a regular file"));
  }
  // Under the job lock no other writer of ours appends meanwhile: a failed append is cut back
  // to the size it had, so no partial line glues onto the next record.
  const off_t size_before = opened.st_size;
  auto undo = [&] {
    if (guard) (void)!::ftruncate(fd.fd, size_before);
  };
  // A full disk is told as such, as every job write tells it.
  auto failed = [&](const char* what, int e) {
    undo();
    const std::string error = std::strerror(e);
    if (e == ENOSPC) {
      if (auto full = job_write_failure_refusal(job_folder, {path}, text.size(), error)) return Status(err(*full));
    }
    return Status(err(fmt::format("{} {}: {}", what, path, error)));
  };
  if (!write_all_fd(fd.fd, text)) return failed("Cannot append", errno);
  if (int e = sync_fd(fd.fd); e != 0) return failed("Cannot sync", e);
  if (!existed) {
    auto parent = parent_path(path);
    if (!parent) return err("Append-only job file has no parent");
    if (Status synced = sync_directory(parent->empty() ? "." : *parent); !synced.ok()) return synced;
  }
  return {};
}

}  // namespace vl
